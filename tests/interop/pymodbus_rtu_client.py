#!/usr/bin/python3
"""A pymodbus RTU master for the interoperability tests.

Connects over TCP (RTU framing, no MBAP header) or a serial device and runs
the operations given on the command line in order, printing one line each:

  hr|ir|co|di SLAVE ADDRESS COUNT   ->  "hr SLAVE ADDRESS = V V ..."
  whr SLAVE ADDRESS V [V ...]        ->  "whr SLAVE ADDRESS = ok"
  wco SLAVE ADDRESS 0|1              ->  "wco SLAVE ADDRESS = ok"
  fc7 SLAVE                          ->  read exception status (function 7)

A Modbus exception prints "... = exception N", no reply "... = no reply".
Numbers are decimal or 0x hexadecimal.
"""
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.pdu import ExceptionResponse


def number(text):
    return int(text, 0)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("--tcp", "--serial"):
        print(__doc__, file=sys.stderr)
        return 2
    if argv[1] == "--tcp":
        host, port = argv[2].rsplit(":", 1)
        client = ModbusTcpClient(host, port=int(port), framer=ModbusRtuFramer, timeout=2, retries=0)
    else:
        client = ModbusSerialClient(port=argv[2], framer=ModbusRtuFramer, baudrate=9600, timeout=2,
                                    retries=0)
    if not client.connect():
        print("cannot connect", file=sys.stderr)
        return 1
    ops = argv[3:]
    i = 0
    while i < len(ops):
        op = ops[i]
        if op in ("hr", "ir", "co", "di"):
            slave, address, count = (number(x) for x in ops[i + 1:i + 4])
            i += 4
            call = {"hr": client.read_holding_registers, "ir": client.read_input_registers,
                    "co": client.read_coils, "di": client.read_discrete_inputs}[op]
            reply = call(address, count, slave=slave)
            head = f"{op} {slave} {address}"
            if not isinstance(reply, ExceptionResponse) and not reply.isError():
                values = reply.registers if op in ("hr", "ir") else [int(b) for b in reply.bits[:count]]
                print(head, "=", " ".join(str(v) for v in values))
                continue
        elif op == "whr":
            slave, address = number(ops[i + 1]), number(ops[i + 2])
            values = []
            i += 3
            while i < len(ops) and ops[i] not in ("hr", "ir", "co", "di", "whr", "wco", "fc7"):
                values.append(number(ops[i]))
                i += 1
            head = f"whr {slave} {address}"
            if len(values) == 1:
                reply = client.write_register(address, values[0], slave=slave)
            else:
                reply = client.write_registers(address, values, slave=slave)
        elif op == "wco":
            slave, address, value = (number(x) for x in ops[i + 1:i + 4])
            i += 4
            head = f"wco {slave} {address}"
            reply = client.write_coil(address, bool(value), slave=slave)
        elif op == "fc7":
            slave = number(ops[i + 1])
            i += 2
            head = f"fc7 {slave}"
            reply = client.read_exception_status(slave=slave)
        else:
            print(f"unknown operation '{op}'", file=sys.stderr)
            return 2
        if isinstance(reply, ExceptionResponse):
            print(head, "= exception", reply.exception_code)
        elif reply.isError():
            print(head, "= no reply")
        else:
            print(head, "= ok")
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
