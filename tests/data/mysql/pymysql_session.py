# A session of a second client library (PyMySQL, a pure-Python implementation of the
# protocol) for the live decoder test. Prints the local port of each connection so the
# test can pick that connection's events out of whatever else is on the loopback.
import sys
import pymysql

c = pymysql.connect(host="127.0.0.1", port=3306, user="kstest", password="kstest", database="kstest")
print(c._sock.getsockname()[1], flush=True)
cur = c.cursor()
cur.execute("CREATE TABLE IF NOT EXISTS pm_live (id INT PRIMARY KEY, name VARCHAR(32))")
cur.execute("DELETE FROM pm_live")
cur.executemany("INSERT INTO pm_live (id, name) VALUES (%s, %s)", [(1, "a"), (2, "b'q"), (3, "c")])
c.commit()
cur.execute("SELECT id, name FROM pm_live WHERE id > %s", (0,))
cur.fetchall()
cur.execute("UPDATE pm_live SET name = 'z' WHERE id = 1")
for bad in ["SELECT * FROM pm_no_such_table", "SELEC pm broken"]:
    try:
        cur.execute(bad)
    except pymysql.MySQLError:
        pass
c.ping(reconnect=False)
c.select_db("kstest")
cur.execute("SELECT REPEAT('x', 70000)")
cur.fetchall()
c.close()

bad = None
try:
    pymysql.connect(host="127.0.0.1", port=3306, user="kstest", password="wrong-password")
except pymysql.MySQLError as e:
    bad = e.args[0]
print("login-error", bad, flush=True)
sys.exit(0)
