// Connector/J sessions for the captures. usage: java JdbcSession MODE
//   pipeline:    default settings; login, a batch of 8 prepared inserts, a few selects.
//   pipeline-ps: the same with server-side prepared statements (one execute per row).
//   bulk:        the same batch with useBulkStmts=true and server-side prepared statements.
//   quit-fin:    Nagle left on (tcpNoDelay=false) and no statement cache, so the statement
//                close goes out just before the quit, which the kernel then holds until
//                the socket is closed and sends together with the FIN.
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.Statement;

public class JdbcSession {
    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "pipeline";
        String host = System.getenv().getOrDefault("KSCAP_HOST", "127.0.0.1");
        String url = "jdbc:mariadb://" + host + ":3306/kstest?user=kstest&password=kstest&useSsl=false";
        String table;
        switch (mode) {
            case "pipeline": table = "jpipe_t"; break;
            case "pipeline-ps": table = "jpipe_ps_t"; url += "&useBulkStmts=false&useServerPrepStmts=true"; break;
            case "bulk": table = "jbulk_t"; url += "&useBulkStmts=true&useServerPrepStmts=true"; break;
            case "quit-fin":
                quitWithFin(url + "&useServerPrepStmts=true&cachePrepStmts=false&tcpNoDelay=false");
                return;
            default: throw new IllegalArgumentException("unknown mode " + mode);
        }
        try (Connection c = DriverManager.getConnection(url)) {
            try (PreparedStatement ps = c.prepareStatement("INSERT INTO " + table + " (id, name) VALUES (?, ?)")) {
                for (int i = 1; i <= 8; i++) {
                    ps.setInt(1, i);
                    ps.setString(2, "batch-" + i);
                    ps.addBatch();
                }
                int[] counts = ps.executeBatch();
                System.out.println("batch of " + counts.length + ", update counts " + java.util.Arrays.toString(counts));
            }
            try (Statement st = c.createStatement()) {
                for (String q : new String[] {"SELECT COUNT(*) FROM " + table, "SELECT MAX(id) FROM " + table,
                                              "SELECT name FROM " + table + " WHERE id = 3"}) {
                    try (ResultSet rs = st.executeQuery(q)) {
                        while (rs.next()) System.out.println(q + " -> " + rs.getString(1));
                    }
                }
            }
        }
    }

    static void quitWithFin(String url) throws Exception {
        try (Connection c = DriverManager.getConnection(url)) {
            try (PreparedStatement ps = c.prepareStatement("SELECT ? + 1")) {
                ps.setInt(1, 41);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) System.out.println("SELECT ? + 1 -> " + rs.getInt(1));
                }
            }
        }
    }
}
