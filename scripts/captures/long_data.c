/* A prepared INSERT whose blob parameter is sent ahead of the execute as one 4000-byte
 * long-data chunk (several TCP segments at an MTU of 1500). */
#include "kscap.h"

#define CHUNK 4000

int main(void) {
  MYSQL *m = kscap_connect();
  MYSQL_STMT *s = mysql_stmt_init(m);
  const char *q = "INSERT INTO longdata_t (id, body) VALUES (?, ?)";
  if (mysql_stmt_prepare(s, q, strlen(q))) kscap_stmt_die(s, "prepare");
  int id = 1;
  MYSQL_BIND p[2];
  memset(p, 0, sizeof p);
  p[0].buffer_type = MYSQL_TYPE_LONG;
  p[0].buffer = &id;
  p[1].buffer_type = MYSQL_TYPE_BLOB;
  if (mysql_stmt_bind_param(s, p)) kscap_stmt_die(s, "bind");
  static char chunk[CHUNK];
  for (int i = 0; i < CHUNK; i++) chunk[i] = (char)('a' + i % 26);
  if (mysql_stmt_send_long_data(s, 1, chunk, CHUNK)) kscap_stmt_die(s, "long data");
  if (mysql_stmt_execute(s)) kscap_stmt_die(s, "execute");
  printf("affected %llu\n", (unsigned long long)mysql_stmt_affected_rows(s));
  mysql_stmt_close(s);
  kscap_query(m, "SELECT LENGTH(body) FROM longdata_t WHERE id = 1");
  mysql_close(m);
  return 0;
}
