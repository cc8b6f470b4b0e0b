/* Connection set-up shared by the capture clients: plain TCP to the local server, never
 * TLS, so the recorded bytes stay readable. */
#ifndef KSCAP_H
#define KSCAP_H

#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static inline const char *kscap_host(void) {
  const char *h = getenv("KSCAP_HOST");
  return h && *h ? h : "127.0.0.1";
}

static inline void kscap_plain_tcp(MYSQL *m) {
  my_bool off = 0;
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
}

/* Connects as the test account or exits: every client needs a session to work in. */
static inline MYSQL *kscap_connect(void) {
  MYSQL *m = mysql_init(NULL);
  kscap_plain_tcp(m);
  if (!mysql_real_connect(m, kscap_host(), "kstest", "kstest", "kstest", 3306, NULL, 0)) {
    fprintf(stderr, "connect: %u %s\n", mysql_errno(m), mysql_error(m));
    exit(1);
  }
  return m;
}

static inline void kscap_query(MYSQL *m, const char *sql) {
  if (mysql_query(m, sql)) {
    fprintf(stderr, "%s: %u %s\n", sql, mysql_errno(m), mysql_error(m));
    exit(1);
  }
  MYSQL_RES *r = mysql_store_result(m);
  if (r) {
    MYSQL_ROW row;
    while ((row = mysql_fetch_row(r)))
      printf("%s\n", row[0] ? row[0] : "NULL");
    mysql_free_result(r);
  }
}

static inline void kscap_stmt_die(MYSQL_STMT *s, const char *what) {
  fprintf(stderr, "%s: %u %s\n", what, mysql_stmt_errno(s), mysql_stmt_error(s));
  exit(1);
}

#endif
