#!/usr/bin/python3
"""pymodbus as the master, step by step; prints one JSON value per step, in order.

Usage: pymodbus_steps.py --rtu <serial device> <baud> STEP... | pymodbus_steps.py --tcp <host> <port> STEP...

Steps:
  read:<unit>:<function 3|4>:<address>:<count>   the registers read, or {"exception": code}
  decode:<unit>:<address>:<uint32|int32|float32>:<high|low>
      two holding registers decoded by pymodbus's own payload decoder, words in the given order
      (high: high word first), bytes big-endian within each word
  write:<unit>:<address>:<value>                 function 6: "ok" or {"exception": code}
"""
import json
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.constants import Endian
from pymodbus.payload import BinaryPayloadDecoder
from pymodbus.transaction import ModbusRtuFramer


def outcome(response, value):
    if response.isError():
        return {"exception": getattr(response, "exception_code", None)}
    return value(response)


def run_step(client, step):
    kind, *args = step.split(":")
    if kind == "read":
        unit, function, address, count = (int(a) for a in args)
        read = client.read_input_registers if function == 4 else client.read_holding_registers
        return outcome(read(address, count, slave=unit), lambda r: r.registers)
    if kind == "decode":
        unit, address = int(args[0]), int(args[1])
        value_type, order = args[2], args[3]
        response = client.read_holding_registers(address, 2, slave=unit)

        def decoded(r):
            decoder = BinaryPayloadDecoder.fromRegisters(
                r.registers, byteorder=Endian.Big, wordorder=Endian.Big if order == "high" else Endian.Little)
            return {"uint32": decoder.decode_32bit_uint, "int32": decoder.decode_32bit_int,
                    "float32": decoder.decode_32bit_float}[value_type]()

        return outcome(response, decoded)
    if kind == "write":
        unit, address, value = (int(a) for a in args)
        return outcome(client.write_register(address, value, slave=unit), lambda r: "ok")
    raise SystemExit(f"unknown step {step}")


def main():
    if sys.argv[1] == "--tcp":
        client = ModbusTcpClient(sys.argv[2], port=int(sys.argv[3]), timeout=2, retries=0)
    else:
        client = ModbusSerialClient(port=sys.argv[2], framer=ModbusRtuFramer, baudrate=int(sys.argv[3]),
                                    bytesize=8, parity="N", stopbits=1, timeout=2, retries=0)
    if not client.connect():
        print("connect failed")
        return 1
    for step in sys.argv[4:]:
        print(json.dumps(run_step(client, step)), flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
