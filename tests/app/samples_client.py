#!/usr/bin/python3
"""MySQL client of the sampling end-to-end test.

Opens one connection at once, so that an agent started afterwards only sees it in
the middle of its session, and prints that connection's id and local port as one
JSON line. Then, for every line read on standard input, runs the statements named
there (a JSON object {"mid": [...], "new": [...]}): "mid" on the early connection,
"new" on a connection opened for them, each statement twice, a pause between
statements, and prints one JSON line per statement with the error code it got (0
for none) and the new connection's port."""
import json
import sys
import time

import pymysql


def connect():
    return pymysql.connect(host="127.0.0.1", port=3306, user="kstest", password="kstest", database="kstest",
                           autocommit=True)


def run(conn, statement):
    code = 0
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
            cur.fetchall()
    except pymysql.err.MySQLError as e:
        code = e.args[0]
    return code


def main():
    early = connect()
    with early.cursor() as cur:
        cur.execute("SELECT CONNECTION_ID()")
        conn_id = cur.fetchone()[0]
    print(json.dumps({"id": conn_id, "port": early._sock.getsockname()[1]}), flush=True)
    for line in sys.stdin:
        plan = json.loads(line)
        late = connect()
        port = late._sock.getsockname()[1]
        for where, conn in (("mid", early), ("new", late)):
            for statement in plan.get(where, []):
                for _ in range(2):
                    code = run(conn, statement)
                    time.sleep(0.25)
                print(json.dumps({"on": where, "statement": statement, "error": code, "port": port}), flush=True)
        late.close()
        print(json.dumps({"done": True}), flush=True)


if __name__ == "__main__":
    main()
