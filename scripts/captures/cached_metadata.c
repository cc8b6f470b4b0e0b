/* Server-side prepared SELECTs executed several times, so a server that caches result
 * metadata answers the later executes without column definitions, then a prepared
 * SELECT whose scalar subquery fails once the rows have started (more than one row). */
#include "kscap.h"

static void run_select(MYSQL_STMT *s, int min_id) {
  MYSQL_BIND param, out[2];
  int id = 0;
  char name[33];
  unsigned long name_len = 0;
  memset(&param, 0, sizeof param);
  param.buffer_type = MYSQL_TYPE_LONG;
  param.buffer = &min_id;
  if (mysql_stmt_bind_param(s, &param)) kscap_stmt_die(s, "bind param");
  if (mysql_stmt_execute(s)) kscap_stmt_die(s, "execute");
  memset(out, 0, sizeof out);
  out[0].buffer_type = MYSQL_TYPE_LONG;
  out[0].buffer = &id;
  out[1].buffer_type = MYSQL_TYPE_STRING;
  out[1].buffer = name;
  out[1].buffer_length = sizeof name - 1;
  out[1].length = &name_len;
  if (mysql_stmt_bind_result(s, out)) kscap_stmt_die(s, "bind result");
  while (mysql_stmt_fetch(s) == 0) {
    name[name_len < 32 ? name_len : 32] = 0;
    printf("%d %s\n", id, name);
  }
  mysql_stmt_free_result(s);
}

static void fail_midway(MYSQL *m, const char *q) {
  MYSQL_STMT *s = mysql_stmt_init(m);
  if (mysql_stmt_prepare(s, q, strlen(q))) kscap_stmt_die(s, "prepare subquery");
  int rc = mysql_stmt_execute(s);
  if (rc == 0) {
    int x = 0;
    MYSQL_BIND out;
    memset(&out, 0, sizeof out);
    out.buffer_type = MYSQL_TYPE_LONG;
    out.buffer = &x;
    mysql_stmt_bind_result(s, &out);
    while ((rc = mysql_stmt_fetch(s)) == 0) printf("x=%d\n", x);
  }
  printf("subquery statement: rc=%d error %u/%u %s\n", rc, mysql_stmt_errno(s), mysql_errno(m),
         mysql_stmt_errno(s) ? mysql_stmt_error(s) : mysql_error(m));
  mysql_stmt_close(s);
}

int main(void) {
  MYSQL *m = kscap_connect();
  MYSQL_STMT *s = mysql_stmt_init(m);
  const char *q = "SELECT id, name FROM cm_t WHERE id >= ? ORDER BY id";
  if (mysql_stmt_prepare(s, q, strlen(q))) kscap_stmt_die(s, "prepare");
  run_select(s, 1);
  run_select(s, 2);
  run_select(s, 1);
  mysql_stmt_close(s);

  /* The plain subquery fails on the first row; the correlated one after one row. */
  fail_midway(m, "SELECT (SELECT id FROM cm_t) AS x FROM cm_t");
  fail_midway(m, "SELECT (SELECT c.id FROM cm_t c WHERE c.id <= t.id) AS x FROM cm_t t ORDER BY t.id");
  mysql_close(m);
  return 0;
}
