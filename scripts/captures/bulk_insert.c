/* One INSERT bound to arrays of 100 rows: the library sends all rows in a single bulk
 * execute command instead of one execute per row. */
#include "kscap.h"

#define ROWS 100

int main(void) {
  MYSQL *m = kscap_connect();
  MYSQL_STMT *s = mysql_stmt_init(m);
  const char *q = "INSERT INTO bulk_t (id, name) VALUES (?, ?)";
  if (mysql_stmt_prepare(s, q, strlen(q))) kscap_stmt_die(s, "prepare");

  static int ids[ROWS];
  static char names[ROWS][16];
  static char *name_ptrs[ROWS];
  static unsigned long name_lens[ROWS];
  for (int i = 0; i < ROWS; i++) {
    ids[i] = i + 1;
    name_lens[i] = (unsigned long)snprintf(names[i], sizeof names[i], "row-%03d", i + 1);
    name_ptrs[i] = names[i];
  }
  unsigned int rows = ROWS;
  mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &rows);
  MYSQL_BIND p[2];
  memset(p, 0, sizeof p);
  p[0].buffer_type = MYSQL_TYPE_LONG;
  p[0].buffer = ids;
  p[1].buffer_type = MYSQL_TYPE_STRING;
  p[1].buffer = name_ptrs; /* column-wise arrays: strings are given by pointer */
  p[1].length = name_lens;
  if (mysql_stmt_bind_param(s, p)) kscap_stmt_die(s, "bind");
  if (mysql_stmt_execute(s)) kscap_stmt_die(s, "bulk execute");
  printf("affected %llu\n", (unsigned long long)mysql_stmt_affected_rows(s));
  mysql_stmt_close(s);
  kscap_query(m, "SELECT COUNT(*) FROM bulk_t");
  mysql_close(m);
  return 0;
}
