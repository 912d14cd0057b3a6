package velmor.kesto;

/**
 * What a service answers: a return code (0 commits the request's database
 * work, anything else rolls it back) and the reply text.
 *
 * <p>The text becomes the reply as a CGI program's output does: it may begin
 * with header lines and a blank line ("Content-Type: text/plain\r\n\r\n..."),
 * otherwise all of it is sent as an HTML page. A reply with a text is sent with
 * status 200 whatever the code; a reply without one is answered with an error
 * page naming the code.
 */
public class ServiceReply {
    private final int returnCode;
    private final String data;

    public ServiceReply(int returnCode, String data) {
        this.returnCode = returnCode;
        this.data = data;
    }

    public int getReturnCode() {
        return returnCode;
    }

    public String getData() {
        return data;
    }
}
