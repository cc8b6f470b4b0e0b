/* Prepare and execute sent in one flight (the execute names the statement being
 * prepared, id 0xFFFFFFFF): an INSERT with bound parameters and a SELECT. */
#include "kscap.h"

int main(void) {
  MYSQL *m = kscap_connect();

  MYSQL_STMT *ins = mysql_stmt_init(m);
  unsigned int nparams = 2;
  int id = 7;
  char name[] = "direct";
  unsigned long name_len = strlen(name);
  MYSQL_BIND p[2];
  memset(p, 0, sizeof p);
  p[0].buffer_type = MYSQL_TYPE_LONG;
  p[0].buffer = &id;
  p[1].buffer_type = MYSQL_TYPE_STRING;
  p[1].buffer = name;
  p[1].length = &name_len;
  /* A direct execute has no prepare answer to learn the parameter count from. */
  mysql_stmt_attr_set(ins, STMT_ATTR_PREBIND_PARAMS, &nparams);
  if (mysql_stmt_bind_param(ins, p)) kscap_stmt_die(ins, "bind");
  const char *iq = "INSERT INTO ed_t (id, name) VALUES (?, ?)";
  if (mariadb_stmt_execute_direct(ins, iq, strlen(iq))) kscap_stmt_die(ins, "insert");
  printf("inserted %llu\n", (unsigned long long)mysql_stmt_affected_rows(ins));
  mysql_stmt_close(ins);

  MYSQL_STMT *sel = mysql_stmt_init(m);
  const char *sq = "SELECT id, name FROM ed_t ORDER BY id";
  if (mariadb_stmt_execute_direct(sel, sq, strlen(sq))) kscap_stmt_die(sel, "select");
  int rid = 0;
  char rname[33];
  unsigned long rlen = 0;
  MYSQL_BIND out[2];
  memset(out, 0, sizeof out);
  out[0].buffer_type = MYSQL_TYPE_LONG;
  out[0].buffer = &rid;
  out[1].buffer_type = MYSQL_TYPE_STRING;
  out[1].buffer = rname;
  out[1].buffer_length = sizeof rname - 1;
  out[1].length = &rlen;
  mysql_stmt_bind_result(sel, out);
  while (mysql_stmt_fetch(sel) == 0) {
    rname[rlen < 32 ? rlen : 32] = 0;
    printf("%d %s\n", rid, rname);
  }
  mysql_stmt_close(sel);
  mysql_close(m);
  return 0;
}
