#!/usr/bin/python3
"""An independent Modbus TCP server for the I/O library's tests, on Debian's pymodbus.

    /usr/bin/python3 pymodbus_server.py ADDRESS   (Debian's python3, where python3-pymodbus lives)

Binds ADDRESS on a port of the system's choosing, serves unit 255 and prints "ready PORT" once it
listens. Input register 0x20 holds 0x1234, holding register 0x20 holds 0x0003, holding registers
0-7 hold 1000, 2000, ... 8000; coils 0-15 start off. Runs until terminated.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer


async def main(address):
    holding = [1000 * (k + 1) for k in range(8)] + [0] * 24 + [0x0003] + [0] * 31
    inputs = [0] * 32 + [0x1234] + [0] * 31
    unit = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [False] * 16),
        di=ModbusSequentialDataBlock(0, [False] * 16),
        hr=ModbusSequentialDataBlock(0, holding),
        ir=ModbusSequentialDataBlock(0, inputs),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={255: unit}, single=False)
    server = ModbusTcpServer(context, address=(address, 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print("ready", port, flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    asyncio.run(main(sys.argv[1]))
