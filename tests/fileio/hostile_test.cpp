// Hostile servers, one table: every way a server can misbehave, with what the
// open and the reads give for it, in file mode and in stream mode. A row
// either fails the open with a reason, or opens and reads the exact body, or
// reads an exact prefix and then -1 with the reason; where stream mode gives
// something else, the row says so.
#include <optional>
#include <string>
#include <vector>

#include "support/open_fixture.h"
#include "support/scripted_server.h"

namespace {

using netrill_test::Answer;
using netrill_test::OkResponse;
using netrill_test::OpenFails;
using netrill_test::OpenTest;
using netrill_test::Outcome;
using netrill_test::PatternBytes;
using netrill_test::Reads;
using netrill_test::ReadsThenFails;
using netrill_test::Script;
using netrill_test::Step;

// Also the "timeout" setting, so the silence rows end with "no data for 300 ms". The never-ending
// head sends 100 lines of 11 bytes, 11 bytes per 20 ms, which takes about 2000 ms, well past it.
// The dripped body sends its ten bytes 40 ms apart: longer than 300 ms in all, but no single gap
// reaches it.
constexpr int32_t TimeoutMs = 300;

// One row of the table. The name goes into SCOPED_TRACE, so a failure names its row. Each Script
// is served on its own connection, in order. `file` is what file mode must give.
struct HostileCase {
    const char* name;
    std::vector<Script> scripts;  // one per connection
    Outcome file;
    // Rows that leave this empty pass nullopt to ExpectOutcomeInBothModes. The Content-Length rows
    // past 32 bits fill it with the same outcome as `file`, so stream mode is held to it
    // explicitly.
    std::optional<Outcome> stream = std::nullopt;  // stream mode, where it differs
};

// The head of a 200 with these header lines.
std::string Head(const std::string& headers) { return "HTTP/1.1 200 OK\r\n" + headers + "\r\n"; }

// A 200 whose Transfer-Encoding is `value`, with one chunk of "hello".
std::vector<Script> Codings(const std::string& value) {
    // Head closes the head with the blank line, so the header text must end with its own "\r\n".
    // Codings("gzip, chunked") sends "...Transfer-Encoding: gzip,
    // chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n". The body is always the same chunked "hello", so a
    // row's outcome rests only on the coding list.
    return {Answer(Head("Transfer-Encoding: " + value + "\r\n") + "5\r\nhello\r\n0\r\n\r\n")};
}

// No members of its own: the table test uses OpenTest's setup and ExpectOutcomeInBothModes under
// its own suite name.
class HostileTest : public OpenTest {};

// Ten bytes, so the "Content-Length: 10" rows read it whole. A shorter length such as 4 reads
// "0123" and ignores the rest.
const std::string Body = "0123456789";
// Only the head: Head already adds the blank line, so chunk text appended to it is the body's
// first byte.
const std::string Chunked = Head("Transfer-Encoding: chunked\r\n");

// Sends `head`, lets the opener take it, then the rest of `steps`.
Script HeadThen(const std::string& head, std::vector<Step> steps) {
    // The 50 ms pause lets the open take the head by itself, so what follows lands during the
    // reads, not the open. That is why a reset right after the head reads 0 of 10 bytes and fails
    // there, while "a reset before the head" fails the open.
    Script script = {Step::Send(head), Step::Pause(50)};
    script.insert(script.end(), steps.begin(), steps.end());
    return script;
}

// Builds the oversized heads. 36 lines of "X: " plus 30000 bytes plus CRLF make 30005 bytes each,
// 1,080,180 in all, past 1 MiB (1,048,576), while each line stays under the header-line limit.
// 10001 lines of "X: y\r\n" are only 60006 bytes, so that row trips the line count alone.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// One test walks the whole table. The timeout is set once, before any server is started, so every
// row opens and reads under it.
TEST_F(HostileTest, EachHostileServerGetsItsExactResultInBothModes) {
    SetSetting("timeout", TimeoutMs);
    // 50000 bytes with no Content-Length and no chunking: the only end of that body is the
    // server's close, and both modes must still read every byte.
    const std::string big = PatternBytes(0, 50000);
    // Built as a std::string of one '\0', because a NUL inside a string literal would end the
    // literal where it is used as a C string. Concatenated with std::string, it goes onto the wire
    // inside the status line, a header or a chunk-size line.
    const std::string nul(1, '\0');
    // The limit rows sit one past their bound: "HTTP/1.1 200 " is 13 characters, plus 1011 gives a
    // 1024-character status line against 1023. "X: " is 3, plus 32765 gives a 32768-character
    // header line against 32767.
    const HostileCase cases[] = {
        // Malformed heads.
        {"no space after the version", {Answer("HTTP/1.1200 OK\r\n\r\n")}, OpenFails("malformed status line")},
        {"not HTTP at all", {Answer("ICY 200 OK\r\n\r\n" + Body)}, OpenFails("malformed status line: ICY 200 OK")},
        {"another version of HTTP",
         {Answer("HTTP/2.0 200 OK\r\nContent-Length: 10\r\n\r\n" + Body)},
         OpenFails("the server answered in HTTP/2.0; only HTTP/1.0 and HTTP/1.1 are spoken here")},
        {"an empty status line", {Answer("\r\n" + OkResponse(Body))}, OpenFails("malformed status line")},
        {"a NUL in the status line",
         {Answer("HTTP/1.1 200 OK" + nul + "\r\nContent-Length: 10\r\n\r\n" + Body)},
         OpenFails("a NUL byte in the response head")},
        {"a header line without a colon is ignored",
         {Answer(Head("Garbage here\r\nContent-Length: 10\r\n") + Body)},
         Reads(Body)},
        {"a NUL in an unknown header",
         {Answer(Head("X-A: b" + nul + "c\r\nContent-Length: 10\r\n") + Body)},
         OpenFails("a NUL byte in the response head")},
        {"bare LF line ends", {Answer("HTTP/1.1 200 OK\nContent-Length: 10\n\n" + Body)}, Reads(Body)},
        {"a status line of 1024 characters",
         {Answer("HTTP/1.1 200 " + std::string(1011, 'x') + "\r\n\r\n")},
         OpenFails("the status line is longer than 1023 characters")},
        {"a header line of 32768 characters",
         {Answer(Head("X: " + std::string(32765, 'h') + "\r\n") + Body)},
         OpenFails("a header line is longer than 32767 characters")},
        {"a head of more than 1 MiB",
         {Answer(Head(Repeat("X: " + std::string(30000, 'h') + "\r\n", 36)))},
         OpenFails("the response head is larger than 1 MiB or 10000 lines")},
        {"a head of more than 10000 lines",
         {Answer(Head(Repeat("X: y\r\n", 10001)))},
         OpenFails("the response head is larger than 1 MiB or 10000 lines")},
        {"a head that never ends",
         {{Step::Send("HTTP/1.1 200 OK\r\n"), Step::Send(Repeat("X-More: y\r\n", 100), 11, 20)}},
         OpenFails("no complete response head within the timeout")},
        {"a head dripped a byte at a time", {{Step::Send(OkResponse(Body), 1, 2)}}, Reads(Body)},
        {"silence before the head", {{Step::Stall()}}, OpenFails("no complete response head within the timeout")},
        {"a head cut short by the close",
         {Answer("HTTP/1.1 200 OK\r\nContent-Le")},
         OpenFails("the connection closed before the response head ended")},
        {"a reset before the head", {{Step::Reset()}}, OpenFails("the response head")},
        // Content-Length.
        {"Content-Length shorter than the body: the rest is ignored",
         {Answer(Head("Content-Length: 4\r\n") + Body)},
         Reads("0123")},
        {"Content-Length longer than the body",
         {Answer(Head("Content-Length: 20\r\n") + Body)},
         ReadsThenFails(Body, "the body ended early after 10 of 20 bytes: the connection closed")},
        {"the same Content-Length twice",
         {Answer(Head("Content-Length: 10\r\nContent-Length: 10\r\n") + Body)},
         Reads(Body)},
        {"Content-Lengths that disagree",
         {Answer(Head("Content-Length: 10\r\nContent-Length: 4\r\n") + Body)},
         OpenFails("the response has Content-Length fields that disagree")},
        {"a Content-Length list of one number", {Answer(Head("Content-Length: 10, 10\r\n") + Body)}, Reads(Body)},
        {"a Content-Length list that disagrees",
         {Answer(Head("Content-Length: 10,4\r\n") + Body)},
         OpenFails("Content-Length fields that disagree")},
        {"disagreeing Content-Lengths beside chunked coding",
         {Answer(Head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n") +
                 "5\r\nhello\r\n0\r\n\r\n")},
         OpenFails("Content-Length fields that disagree")},
        // Positions have 64 bits in either mode: no bound but 2^63 - 1.
        {"a Content-Length beyond 32 bits",
         {Answer(Head("Content-Length: 4294967296\r\n") + Body)},
         ReadsThenFails(Body, "the body ended early after 10 of 4294967296 bytes: the connection closed"),
         ReadsThenFails(Body, "the body ended early after 10 of 4294967296 bytes: the connection closed")},
        {"a Content-Length of 2^63 - 1",
         {Answer(Head("Content-Length: 9223372036854775807\r\n") + Body)},
         ReadsThenFails(Body, "the body ended early after 10 of 9223372036854775807 bytes: the connection closed"),
         ReadsThenFails(Body, "the body ended early after 10 of 9223372036854775807 bytes: the connection closed")},
        {"a Content-Length beyond 2^63 - 1",
         {Answer(Head("Content-Length: 9223372036854775808\r\n") + Body)},
         OpenFails("the Content-Length is not a number from 0 to 9223372036854775807"),
         OpenFails("the Content-Length is not a number from 0 to 9223372036854775807")},
        {"a Content-Length beyond 64 bits",
         {Answer(Head("Content-Length: 184467440737095516170\r\n") + Body)},
         OpenFails("the Content-Length is not a number from 0 to 9223372036854775807"),
         OpenFails("the Content-Length is not a number from 0 to 9223372036854775807")},
        {"a negative Content-Length",
         {Answer(Head("Content-Length: -10\r\n") + Body)},
         OpenFails("the Content-Length is not a number")},
        {"a Content-Length with junk",
         {Answer(Head("Content-Length: 10 ten\r\n") + Body)},
         OpenFails("the Content-Length is not a number")},
        {"a Content-Length with junk after a NUL",
         {Answer(Head("Content-Length: 10" + nul + "junk\r\n") + Body)},
         OpenFails("a NUL byte in the response head")},
        // Every form of a header line HTTP allows: no space, tabs, spaces at the end, any letter case.
        {"Content-Length without a space", {Answer(Head("Content-Length:4\r\n") + Body)}, Reads("0123")},
        {"Content-Length after a tab, announcing more than comes",
         {Answer(Head("Content-Length:\t42\r\n") + "hello world")},
         ReadsThenFails("hello world", "the body ended early after 11 of 42 bytes: the connection closed")},
        {"Content-Length with spaces and tabs around it",
         {Answer(Head("cOnTeNt-LeNgTh: \t 4 \t\r\n") + Body)},
         Reads("0123")},
        {"Transfer-Encoding without a space",
         {Answer(Head("Transfer-Encoding:chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n")},
         Reads("hello")},
        {"Transfer-Encoding after a tab",
         {Answer(Head("transfer-encoding:\tCHUNKED \r\n") + "5\r\nhello\r\n0\r\n\r\n")},
         Reads("hello")},
        // A list of codings: the first this client cannot undo is named.
        {"Transfer-Encoding with a coding after chunked", Codings("chunked, gzip"),
         OpenFails("the transfer coding gzip is not supported")},
        {"Transfer-Encoding with a coding before chunked", Codings("gzip, chunked"),
         OpenFails("the transfer coding gzip is not supported")},
        {"Transfer-Encoding with identity in a list", Codings("identity, chunked"),
         OpenFails("the transfer coding identity is not supported")},
        {"Transfer-Encoding with chunked twice", Codings("chunked,chunked"),
         OpenFails("the Transfer-Encoding \"chunked,chunked\" is not supported")},
        {"Transfer-Encoding with a control byte in its coding", Codings("chunked, g\x01zip"),
         OpenFails("the transfer coding g?zip is not supported")},
        {"Transfer-Encoding with a space before its colon",
         {Answer(Head("Transfer-Encoding : chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n")},
         OpenFails("a malformed Transfer-Encoding field: spaces before its colon")},
        {"Content-Length with a tab before its colon",
         {Answer(Head("Content-Length\t: 4\r\n") + Body)},
         OpenFails("a malformed Content-Length field")},
        {"a field whose name only begins like Content-Length",
         {Answer(Head("Content-Lengthy: 4\r\n") + Body)},
         Reads(Body)},
        {"Content-Length: 0", {Answer(Head("Content-Length: 0\r\n"))}, Reads("")},
        {"a body ended by the close", {Answer(Head("") + big)}, Reads(big)},
        // Chunked bodies.
        {"chunks with an extension and trailers",
         {Answer(Chunked + "5;name=value\r\nhello\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n")},
         Reads("helloabc")},
        {"a chunk size that is not hexadecimal",
         {Answer(Chunked + "5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n")},
         ReadsThenFails("hello", "the body ended early after 5 bytes: a malformed chunk-size line")},
        {"a negative chunk size",
         {Answer(Chunked + "5\r\nhello\r\n-3\r\nabc\r\n0\r\n\r\n")},
         ReadsThenFails("hello", "a malformed chunk-size line")},
        {"a chunk size beyond 32 bits",
         {Answer(Chunked + "5\r\nhello\r\n100000003\r\nabc\r\n0\r\n\r\n")},
         ReadsThenFails("hello", "a malformed chunk-size line")},
        {"a NUL in a chunk-size line",
         {Answer(Chunked + "5\r\nhello\r\n3" + nul + "\r\nabc\r\n0\r\n\r\n")},
         ReadsThenFails("hello", "a malformed chunk-size line")},
        {"a chunk without its line break",
         {Answer(Chunked + "5\r\nhello3\r\nxyz\r\n0\r\n\r\n")},
         ReadsThenFails("hello", "a chunk is longer than its size line says")},
        {"a chunk longer than its size line says",
         {Answer(Chunked + "5\r\nhelloEXTRA\r\n0\r\n\r\n")},
         ReadsThenFails("hello", "the body ended early after 5 bytes: a chunk is longer than its size line says")},
        {"a chunk's line break cut by a stray byte",
         {Answer(Chunked + "3\r\nabc\r\n2\r\nde\rX\n0\r\n\r\n")},
         ReadsThenFails("abcde", "the body ended early after 5 bytes: a chunk is longer than its size line says")},
        {"no terminating chunk",
         {Answer(Chunked + "5\r\nhello\r\n")},
         ReadsThenFails("hello", "the body ended early after 5 bytes: the connection closed")},
        // Resets, drips and silences.
        {"a reset right after the head",
         {HeadThen(Head("Content-Length: 10\r\n"), {Step::Reset()})},
         ReadsThenFails("", "the body ended early after 0 of 10 bytes: the connection was reset")},
        {"a reset mid-body",
         {HeadThen(Head("Content-Length: 10\r\n") + "01234", {Step::Reset()})},
         ReadsThenFails("01234", "the body ended early after 5 of 10 bytes: the connection was reset")},
        {"a body dripped slower than the timeout in all, each byte within it",
         {HeadThen(Head("Content-Length: 10\r\n"), {Step::Send(Body, 1, 40)})},
         Reads(Body)},
        {"silence mid-body",
         {HeadThen(Head("Content-Length: 10\r\n") + "01234", {Step::Stall()})},
         ReadsThenFails("01234", "the body ended early after 5 of 10 bytes: no data for 300 ms")},
        // Interim heads.
        {"interim heads are skipped",
         {Answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + OkResponse(Body))},
         Reads(Body)},
        {"101",
         {Answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n")},
         OpenFails("101 switching protocols")},
    };
    // Rows run in table order, each with its own servers built by ExpectOutcomeInBothModes from
    // its scripts. A failed expectation in one row does not stop the rows after it.
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Gets the row's optional stream outcome as it stands, so empty and filled rows go through
        // the same call.
        ExpectOutcomeInBothModes(c.scripts, c.file, c.stream);
    }
}

}  // namespace
