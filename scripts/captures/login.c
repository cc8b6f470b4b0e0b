/* One login and one query. usage: login USER PASSWORD [CLIENT_PLUGIN [cleartext]]
 * CLIENT_PLUGIN is the plugin the client starts with (the server may switch it);
 * "cleartext" allows sending the password in clear over plain TCP.
 * Exits 0 after the query, 2 when the login is refused. */
#include "kscap.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: login USER PASSWORD [CLIENT_PLUGIN [cleartext]]\n");
    return 64;
  }
  MYSQL *m = mysql_init(NULL);
  kscap_plain_tcp(m);
  if (argc > 3 && *argv[3]) mysql_optionsv(m, MYSQL_DEFAULT_AUTH, argv[3]);
  if (argc > 4 && strcmp(argv[4], "cleartext") == 0) {
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &on);
  }
  if (!mysql_real_connect(m, kscap_host(), argv[1], argv[2], NULL, 3306, NULL, 0)) {
    printf("login %s refused: %u %s\n", argv[1], mysql_errno(m), mysql_error(m));
    mysql_close(m);
    return 2;
  }
  kscap_query(m, "SELECT CURRENT_USER()");
  mysql_close(m);
  return 0;
}
