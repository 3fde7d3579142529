#!/usr/bin/python3
"""A pymodbus RTU (or TCP) server for the comparisons: unit 7, holding registers 0..199 holding
their own address. Usage: pymodbus_server.py <serial device> <baud> | pymodbus_server.py --tcp <port>"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusRtuFramer

logging.basicConfig(level=logging.WARNING)
# pymodbus logs every connection a load generator closes as an error.
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


def main():
    # pymodbus shifts addresses by one in this block: the block starts at 1 for register 0.
    block = ModbusSequentialDataBlock(1, list(range(200)))
    slave = ModbusSlaveContext(hr=block, zero_mode=False)
    context = ModbusServerContext(slaves={7: slave}, single=False)
    print("pymodbus server starting", flush=True)
    if sys.argv[1] == "--tcp":
        StartTcpServer(context=context, address=("127.0.0.1", int(sys.argv[2])))
        return
    device, baud = sys.argv[1], int(sys.argv[2])
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=device, baudrate=baud,
                      bytesize=8, parity="N", stopbits=1)


if __name__ == "__main__":
    main()
