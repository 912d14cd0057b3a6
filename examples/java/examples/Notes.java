package examples;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.Properties;
import velmor.kesto.Service;
import velmor.kesto.ServiceReply;
import velmor.kesto.Session;

/**
 * A notice board: notes kept in the database of the server's JDBC pool, and a
 * count of the notes this visitor added, kept in the session.
 *
 * <p>URL: /cgi-bin/examples.Notes.class (the page) and, from its form,
 * service=add with the field text.
 */
public class Notes implements Service {
    /** What the session keeps between requests. */
    static final class Visit {
        int added;
    }

    /** The page: every note, newest first, and the form. */
    public ServiceReply execute(Session session, Properties request) throws SQLException {
        return new ServiceReply(0, page(session, ""));
    }

    /** Adds a note. An empty one is refused, and the transaction rolled back. */
    public ServiceReply add(Session session, Properties request) throws SQLException {
        String text = request.getProperty("text", "").trim();
        if (text.isEmpty())
            return new ServiceReply(1, page(session, "<p class=\"error\" id=\"notes-error\">Write something first.</p>"));
        Connection c = session.getConnection();
        createTable(c);
        try (PreparedStatement p = c.prepareStatement("insert into notes (text, author) values (?, ?)")) {
            p.setString(1, text);
            p.setString(2, session.getUser().isEmpty() ? session.getAddress() : session.getUser());
            p.executeUpdate();
        }
        visit(session).added++;
        return new ServiceReply(0, page(session, ""));
    }

    private static Visit visit(Session session) {
        Visit visit = (Visit) session.getData();
        if (visit == null) {
            visit = new Visit();
            session.setData(visit);
        }
        return visit;
    }

    private static void createTable(Connection c) throws SQLException {
        try (Statement s = c.createStatement()) {
            s.execute("create table if not exists notes (id integer primary key, text text not null, author text)");
        }
    }

    private static String page(Session session, String message) throws SQLException {
        StringBuilder html = new StringBuilder();
        html.append("Content-Type: text/html; charset=utf-8\r\n\r\n")
            .append("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Notes - kesto</title>\n")
            .append("<link rel=\"stylesheet\" href=\"/style.css\">\n<link rel=\"stylesheet\" href=\"/skin.css\">\n")
            .append("</head>\n<body>\n<header><img src=\"/images/logo.png\" alt=\"kesto\"><h1>Notes</h1></header>\n")
            .append("<nav><a href=\"/\">Home</a> <a href=\"/cgi-bin/examples.Notes.class?logout\">Forget me</a></nav>\n")
            .append("<main>\n<section>\n<p>A Java service: <code>examples.Notes</code> keeps the notes in SQLite")
            .append(" through the server's JDBC pool, and the number you added in your session.</p>\n")
            .append(message)
            .append("<form id=\"notes-form\" method=\"post\" action=\"/cgi-bin/examples.Notes.class\">\n")
            .append("<input type=\"hidden\" name=\"service\" value=\"add\">\n")
            .append("<label for=\"notes-text\">Note</label>\n")
            .append("<input type=\"text\" id=\"notes-text\" name=\"text\" maxlength=\"200\">\n")
            .append("<button type=\"submit\" id=\"notes-add\">Add</button>\n</form>\n")
            .append("<p id=\"notes-added\">You added ").append(visit(session).added)
            .append(" notes in this session.</p>\n<ul id=\"notes\">\n");
        Connection c = session.getConnection();
        if (c != null) {
            createTable(c);
            try (Statement s = c.createStatement();
                 ResultSet rows = s.executeQuery("select text, author from notes order by id desc limit 50")) {
                while (rows.next())
                    html.append("<li>").append(escape(rows.getString(1))).append(" <small>")
                        .append(escape(rows.getString(2))).append("</small></li>\n");
            }
        }
        return html.append("</ul>\n</section>\n</main>\n</body>\n</html>\n").toString();
    }

    private static String escape(String text) {
        if (text == null)
            return "";
        StringBuilder out = new StringBuilder(text.length());
        for (char ch : text.toCharArray()) {
            switch (ch) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            case '\'': out.append("&#39;"); break;
            default: out.append(ch);
            }
        }
        return out.toString();
    }
}
