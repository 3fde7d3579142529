#!/usr/bin/python3
"""pymodbus as the master: reads registers 0..2 of unit 7, writes 0x0203 at 20 after 0x1122, 0x3344
at 21..22 (function 16), tries a read-only register and reads input registers; over TCP it also
asks unit 9. Prints one line per step.
Usage: pymodbus_master.py <serial device> <baud> | pymodbus_master.py --tcp <host> <port>"""
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.transaction import ModbusRtuFramer


def main():
    tcp = sys.argv[1] == "--tcp"
    if tcp:
        client = ModbusTcpClient(sys.argv[2], port=int(sys.argv[3]), timeout=2, retries=0)
    else:
        client = ModbusSerialClient(port=sys.argv[1], framer=ModbusRtuFramer, baudrate=int(sys.argv[2]),
                                    bytesize=8, parity="N", stopbits=1, timeout=2)
    if not client.connect():
        print("connect failed")
        return 1
    rr = client.read_holding_registers(0, 3, slave=7)
    print("read", "error" if rr.isError() else rr.registers)
    wr = client.write_registers(21, [0x1122, 0x3344], slave=7)
    print("write16", "error" if wr.isError() else "ok")
    wr = client.write_register(20, 0x0203, slave=7)
    print("write6", "error" if wr.isError() else "ok")
    wr = client.write_register(0, 5, slave=7)
    print("refused", getattr(wr, "exception_code", "none"))
    ir = client.read_input_registers(0, 1, slave=7)
    print("input", getattr(ir, "exception_code", "none"))
    if tcp:
        other = client.read_holding_registers(0, 1, slave=9)
        print("unit9", getattr(other, "exception_code", "none"))
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
