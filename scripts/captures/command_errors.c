/* Commands other than queries that the server refuses: a field list of a missing table,
 * a debug dump without the right to it, and a change of user with a wrong password. */
#include "kscap.h"

int main(void) {
  MYSQL *m = kscap_connect();
  MYSQL_RES *r = mysql_list_fields(m, "no_such_table", NULL);
  printf("field list: %s %u %s\n", r ? "ok" : "error", mysql_errno(m), mysql_error(m));
  if (r) mysql_free_result(r);
  int rc = mysql_dump_debug_info(m);
  printf("debug: rc=%d %u %s\n", rc, mysql_errno(m), mysql_error(m));
  my_bool ok = mysql_change_user(m, "kstest", "wrong-password", "kstest");
  printf("change user: rc=%d %u %s\n", ok, mysql_errno(m), mysql_error(m));
  mysql_close(m);
  return 0;
}
