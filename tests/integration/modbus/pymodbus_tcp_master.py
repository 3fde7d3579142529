#!/usr/bin/python3
"""pymodbus's TCP client as the master: reads registers 0..2 of unit 7, writes 0x0203 at 20 after
0x1122, 0x3344 at 21..22 (function 16), tries a read-only register, reads input registers and asks
unit 9. Prints one line per step. Usage: pymodbus_tcp_master.py <host> <port>"""
import sys

from pymodbus.client import ModbusTcpClient


def main():
    client = ModbusTcpClient(sys.argv[1], port=int(sys.argv[2]), timeout=2, retries=0)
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
    other = client.read_holding_registers(0, 1, slave=9)
    print("unit9", getattr(other, "exception_code", "none"))
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
