// The link's network side: one thread running Asio, which subscribes to FlightGear's properties over its
// WebSocket (/PropertyListener, the form FlightGear's own web panel uses) or, where FlightGear refuses the
// WebSocket, polls GET /json/PATH; writes go out as POST /json/PATH. Every answer is checked before a value is
// kept, and any failure ends the session: the values stay as they were, marked stale, and the link reconnects.
// Asio includes winsock2.h, which must come before windows.h; Boost 1.74's coroutine support uses std::exchange
// without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "flightgear.h"
#include "panel_runtime.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace gauge_host::flightgear {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;

// The cap of 65536 bytes applies both to a WebSocket message and to the body of an HTTP answer; a
// longer one makes the read fail, which ends that session or that write.
constexpr std::size_t MESSAGE_LIMIT = 64 * 1024;  // FlightGear's answers for one property are a few hundred bytes
// Once 200 messages wait, note drops the new ones and keeps the earlier ones, so the start of a
// trouble stays readable and the list cannot grow without bound.
constexpr std::size_t MESSAGES_KEPT = 200;         // messages waiting for a take that does not come
constexpr const char* LISTENER_PATH = "/PropertyListener";

// Writes a value as a JSON literal, for the POST body as well as for the logs. Text goes through
// the JSON library, so quotes and backslashes in it come out escaped; an absent value becomes
// null.
std::string json_value_text(const property_value& v)
{
    switch (v.type) {
    case property_value::kind::number:
        return json(v.number).dump();
    case property_value::kind::boolean:
        return v.boolean ? "true" : "false";
    case property_value::kind::text:
        return json(v.text).dump();
    default:
        return "null";
    }
}

// Makes text from the network fit for a one-line message: bytes outside printable ASCII become
// '?', and from 61 bytes on the first 60 are kept with "..." after them.
std::string short_text(std::string_view text)
{
    std::string out;
    for (char c : text.substr(0, 60))
        out += (c >= 32 && c < 127) ? c : '?';
    if (text.size() > 60)
        out += "...";
    return out;
}

// A request over the listener's WebSocket: {"command": "addListener", "node": "/instrumentation/dme/in-range"}.
std::string listener_command(const char* command, const std::string& node)
{
    return json{{"command", command}, {"node", node}}.dump();
}

// The target of a property's JSON form: FlightGear takes the path as it is, brackets included.
std::string json_target(const std::string& path)
{
    // For example "instrumentation/nav[0]/radials/selected-deg" gives
    // "/json/instrumentation/nav/radials/selected-deg".
    return "/json" + canonical_path(path);
}

}  // namespace

// One answer checked: the path it names (canonical) and its value, or why it was refused.
struct checked_answer {
    std::string path;
    property_value value;
    // Empty means the answer was accepted; the value is meant to be used only then.
    std::string refused;
};

checked_answer check_answer(std::string_view text)
{
    checked_answer out;
    // With exceptions turned off, malformed text comes back as a discarded value, so a bad answer
    // becomes a refusal and does not throw through the session that read it.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        out.refused = "not JSON: '" + short_text(text) + "'";
        return out;
    }
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) {
        out.refused = "no property path in '" + short_text(text) + "'";
        return out;
    }
    // The path is set before the value is looked at, so that the refusals below can name the
    // property and accept can still compare it with the paths it knows.
    out.path = canonical_path(j["path"].get<std::string>());
    // The value keeps its absent type here and is not a refusal: accept stores it, and the
    // property then counts as answered for take and wait_complete.
    if (!j.contains("value"))
        return out;  // a node that holds no value (FlightGear's type "-")
    const json& v = j["value"];
    if (v.is_boolean()) {
        out.value.type = property_value::kind::boolean;
        out.value.boolean = v.get<bool>();
    } else if (v.is_number()) {
        const double x = v.get<double>();
        // The limit itself is still taken: 1e9 passes and 1000000001 is refused, as is
        // -1000000001.
        if (!std::isfinite(x) || std::fabs(x) > PROPERTY_LIMIT) {
            out.refused = out.path + ": value " + short_text(v.dump()) + " is out of range";
            return out;
        }
        out.value.type = property_value::kind::number;
        out.value.number = x;
    } else if (v.is_string()) {
        out.value.type = property_value::kind::text;
        out.value.text = v.get<std::string>().substr(0, 256);
    } else {
        out.refused = out.path + ": value " + short_text(v.dump()) + " is neither a number, a boolean nor text";
    }
    return out;
}

// What the two sides of the link share. The coroutines run on the one thread that runs io; take,
// send, wait_complete and flush run on the caller's thread. The settings (map, where, options,
// paths, read, clicks, listened) are filled in before that thread starts and not changed
// afterwards, so they are read without the mutex.
struct link::state : std::enable_shared_from_this<link::state> {
    mapping map;
    endpoint where;
    link_options options;
    std::vector<std::string> paths;             // canonical, each once
    std::set<std::string> read;                 // the same, to look up
    std::string clicks;                         // the add-on's clicks' property, canonical; empty for none
    std::vector<std::string> listened;          // paths, then clicks
    std::optional<std::string> last_click;      // the clicks' property as this connection first found it, then last
    std::vector<window_click> new_clicks;
    std::uint64_t sessions = 0;

    // Guards the state that changes while the link runs: values, phase, clicks, messages and the
    // write queue. It is not recursive, so the methods marked as running with the mutex held must
    // not lock it again.
    std::mutex mutex;
    std::condition_variable changed;
    // Keyed by canonical path. Entries are replaced but not erased, which is how the last good
    // values outlive a lost connection. A missing entry means not answered yet; an entry of absent
    // type means answered without a value.
    std::map<std::string, property_value> properties;
    link_state phase = link_state::connecting;
    bool ever_live = false;
    bool subscribed = false;
    // The link is live only while values arrive: from the first value a session brings to the time limit after
    // its last one.
    bool by_subscription = false;  // how the session running now reads
    // When the last value was stored, or when the session started if none has been since;
    // check_values_arrive measures from here.
    std::chrono::steady_clock::time_point last_value;
    std::string reason;
    std::vector<std::string> messages;
    std::uint64_t answers = 0;
    std::deque<std::pair<std::string, property_value>> writes;  // canonical path, value
    // Counted apart from the queue so that flush also waits for a write that has left the queue
    // and is on its way.
    int writing = 0;  // writes taken from the queue and not yet answered

    net::io_context io;
    net::steady_timer wake{io};
    std::thread thread;

    void note(std::string message)  // with the mutex held
    {
        if (messages.size() < MESSAGES_KEPT)
            messages.push_back(std::move(message));
    }

    // Takes one answer from either kind of session. In order: text for a property the conversions
    // read is refused, the clicks' property goes to take_click, a refusal is noted and leaves the
    // old value, and the rest is stored. The first stored value of a session makes the link live.
    void accept(std::string_view text)
    {
        checked_answer a = check_answer(text);
        std::lock_guard lock(mutex);
        // Every conversion reads numbers and flags.
        if (a.refused.empty() && a.value.type == property_value::kind::text && read.count(a.path) != 0)
            a.refused = a.path + ": text '" + short_text(a.value.text) + "' where a number belongs";
        // A click answer returns before last_value is renewed, so answers for the clicks' property
        // do not keep a session alive by themselves.
        if (a.refused.empty() && !clicks.empty() && a.path == clicks) {
            take_click(a.value);
            return;
        }
        if (!a.refused.empty()) {
            note("refused an answer from FlightGear: " + a.refused + "; the value stays as it was");
            return;
        }
        if (read.count(a.path) == 0)
            return;  // a property not asked for
        properties[a.path] = a.value;
        ++answers;
        last_value = std::chrono::steady_clock::now();
        // enter_phase and not set_phase, because the mutex is already held here and locking it
        // twice would deadlock.
        if (phase != link_state::live)
            enter_phase(link_state::live, by_subscription, "");
        changed.notify_all();
    }

    // A session's start: connected, and not live until its first value.
    void session_started(bool subscribing)
    {
        std::lock_guard lock(mutex);
        by_subscription = subscribing;
        last_value = std::chrono::steady_clock::now();
    }

    // Values stopped coming, though FlightGear still answers (with refusals, or 404 to every poll).
    void check_values_arrive()
    {
        // A refused answer still renews the stream's own deadline, so that deadline alone would
        // not notice this case. Throwing ends the session, and run then marks the link lost and
        // reconnects.
        std::lock_guard lock(mutex);
        if (std::chrono::steady_clock::now() - last_value > options.timeout)
            throw std::runtime_error("no value within " + std::to_string(options.timeout.count()) + " ms");
    }

    // The first value a connection finds is a click made before it, or none: only a change afterwards is a click.
    void take_click(const property_value& value)  // with the mutex held
    {
        // Any value that is not text counts as no click. If a connection first finds "7 panel 0.5
        // 0.5 left", that is just remembered; "8 panel 0.5 0.5 left" afterwards is a click, since
        // the changed serial tells it from a repeated answer.
        const std::string text = value.type == property_value::kind::text ? value.text : "";
        if (!last_click) {
            last_click = text;
            return;
        }
        if (text == *last_click)
            return;
        // Remembered before it is parsed, so a text that cannot be read is noted once and not
        // again at each poll that returns it.
        last_click = text;
        if (const std::optional<window_click> click = parse_window_click(text))
            new_clicks.push_back(*click);
        else
            note("refused a click from FlightGear's window: '" + short_text(text) + "'");
    }

    void set_phase(link_state to, bool subscribing, const std::string& why)
    {
        std::lock_guard lock(mutex);
        enter_phase(to, subscribing, why);
    }

    // The notes and the session count compare the old phase with the new one, so they must come
    // before phase is assigned. Repeated failures go from lost to lost and add no message: a
    // FlightGear that is off for an hour is reported once, not once per retry.
    void enter_phase(link_state to, bool subscribing, const std::string& why)  // with the mutex held
    {
        if (to == link_state::live && (phase != link_state::live || subscribing != subscribed))
            note("FlightGear live at " + where.text() + (subscribing ? " (subscribed)" : " (polling)"));
        else if (to == link_state::lost && phase == link_state::live)
            note("FlightGear lost at " + where.text() + ": " + why + "; the gauges keep the last values (stale)");
        else if (to == link_state::lost && phase == link_state::connecting)
            note("FlightGear not answering at " + where.text() + ": " + why + "; retrying");
        if (to == link_state::live && phase != link_state::live)
            ++sessions;
        // Forgetting the last click makes the next connection treat the first text it finds as
        // old, so a click is not played again after a reconnect.
        if (to != link_state::live)
            last_click.reset();
        reason = why;
        phase = to;
        ever_live = ever_live || to == link_state::live;
        subscribed = subscribing;
        // Wakes wait_complete, which with until_lost also ends when the phase becomes lost.
        changed.notify_all();
    }

    // ---- the sessions --------------------------------------------------------------------------------------

    net::awaitable<void> connect(beast::tcp_stream& stream)
    {
        tcp::resolver resolver(co_await net::this_coro::executor);
        // The deadline makes the connect below fail with Beast's timeout error, which run and
        // writer turn into their own wording. async_connect tries the resolved addresses in turn
        // until one accepts.
        stream.expires_after(options.timeout);
        const auto found = co_await resolver.async_resolve(where.host, std::to_string(where.port), net::use_awaitable);
        co_await stream.async_connect(found, net::use_awaitable);
    }

    using socket_stream = websocket::stream<beast::tcp_stream>;

    // Asks for a value now and then, so that a quiet FlightGear still answers within the time limit.
    net::awaitable<void> heartbeat(std::shared_ptr<socket_stream> ws, std::shared_ptr<bool> running)
    {
        net::steady_timer timer(co_await net::this_coro::executor);
        const std::string ask = listener_command("get", paths.front());
        while (*running) {
            timer.expires_after(options.heartbeat);
            boost::system::error_code ignored;
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
            // Tested again because the session may have ended during the wait.
            if (!*running)
                break;
            co_await ws->async_write(net::buffer(ask), net::redirect_error(net::use_awaitable, ignored));
            if (ignored)
                break;
        }
    }

    // Returns false when FlightGear declined the WebSocket, so that the caller polls.
    net::awaitable<bool> subscribe()
    {
        beast::tcp_stream stream(co_await net::this_coro::executor);
        co_await connect(stream);
        auto ws = std::make_shared<socket_stream>(std::move(stream));
        ws->read_message_max(MESSAGE_LIMIT);
        boost::system::error_code error;
        beast::get_lowest_layer(*ws).expires_after(options.timeout);
        co_await ws->async_handshake(where.text(), LISTENER_PATH, net::redirect_error(net::use_awaitable, error));
        // Only a declined upgrade leads to polling; other handshake errors are thrown, so that run
        // reports them and tries again later.
        if (error == websocket::error::upgrade_declined)
            co_return false;
        if (error)
            throw boost::system::system_error(error);
        // A listener sends the value at once and then each change; a get answers also for a node without a value.
        static constexpr const char* COMMANDS[] = {"addListener", "get"};
        // Sends the whole round of addListener first and then the whole round of get: for
        // properties A and B the order is addListener A, addListener B, get A, get B.
        for (const char* command : COMMANDS)
            for (const std::string& p : listened) {
                beast::get_lowest_layer(*ws).expires_after(options.timeout);
                co_await ws->async_write(net::buffer(listener_command(command, p)), net::use_awaitable);
            }
        session_started(true);
        auto running = std::make_shared<bool>(true);
        // Started only after the commands are out, because a WebSocket stream allows one write at
        // a time; from here on the heartbeat is the one that writes and the loop below the one
        // that reads.
        net::co_spawn(ws->get_executor(), heartbeat(ws, running), net::detached);
        beast::flat_buffer buffer;
        try {
            for (;;) {
                // Renewed for each message, so the limit is on the silence between messages and
                // not on the length of the session.
                beast::get_lowest_layer(*ws).expires_after(options.timeout);
                // async_read appends to the buffer; without this the next message would be joined
                // to the one before it and fail to parse.
                buffer.clear();
                co_await ws->async_read(buffer, net::use_awaitable);
                if (!ws->got_text())
                    throw std::runtime_error("a binary message where FlightGear sends JSON text");
                accept(beast::buffers_to_string(buffer.data()));
                check_values_arrive();
            }
        } catch (...) {
            *running = false;
            beast::get_lowest_layer(*ws).cancel();
            throw;
        }
    }

    // One HTTP exchange on a connected stream, returning status and body. The status is left to
    // the caller to judge; network errors and timeouts are thrown.
    net::awaitable<std::pair<int, std::string>> request(beast::tcp_stream& stream, http::verb verb,
                                                         const std::string& target, const std::string& body)
    {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, where.text());
        req.keep_alive(true);
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
            // Sets the Content-Length header from the body, so it must come after the body is
            // assigned.
            req.prepare_payload();
        }
        // Set once, so writing the request and reading the answer share a single time limit.
        stream.expires_after(options.timeout);
        co_await http::async_write(stream, req, net::use_awaitable);
        beast::flat_buffer buffer;
        // A parser is used in place of a plain response because it lets the body be limited before
        // it is read.
        http::response_parser<http::string_body> parser;
        parser.body_limit(MESSAGE_LIMIT);
        co_await http::async_read(stream, buffer, parser, net::use_awaitable);
        co_return std::pair<int, std::string>{parser.get().result_int(), parser.get().body()};
    }

    // Asks for the properties one after another over a single kept-alive connection. The period is
    // a pause after each round, so with the default 33 ms a round that takes 20 ms repeats about
    // every 53 ms.
    net::awaitable<void> poll()
    {
        beast::tcp_stream stream(co_await net::this_coro::executor);
        co_await connect(stream);
        net::steady_timer timer(co_await net::this_coro::executor);
        session_started(false);
        for (;;) {
            for (const std::string& p : listened) {
                const auto [status, body] = co_await request(stream, http::verb::get, json_target(p), "");
                if (status == 200)
                    accept(body);
                else if (status != 404)
                    throw std::runtime_error("GET " + json_target(p) + " answered " + std::to_string(status));
            }
            check_values_arrive();
            timer.expires_after(options.poll_period);
            co_await timer.async_wait(net::use_awaitable);
        }
    }

    // The reconnect loop, which goes on until the destructor stops io. Each attempt begins with
    // the WebSocket again, even if the last one ended up polling.
    net::awaitable<void> run()
    {
        net::steady_timer timer(co_await net::this_coro::executor);
        for (;;) {
            std::string why;
            try {
                if (!co_await subscribe())
                    co_await poll();
                why = "the connection ended";
            } catch (const boost::system::system_error& e) {
                why = e.code() == beast::error::timeout ? "no answer within " +
                                                              std::to_string(options.timeout.count()) + " ms"
                                                        : e.code().message();
            } catch (const std::exception& e) {
                why = e.what();
            }
            // This and the wait stand after the handlers because co_await is not allowed inside a
            // catch block; the reason is carried out in why.
            set_phase(link_state::lost, false, why);
            timer.expires_after(options.retry);
            co_await timer.async_wait(net::use_awaitable);
        }
    }

    // Sends the queued writes one at a time in the order they were queued, each on a connection of
    // its own, apart from the reading session. A failed write is noted and not tried again, and it
    // does not change the link's phase.
    net::awaitable<void> writer()
    {
        for (;;) {
            std::pair<std::string, property_value> job;
            {
                std::lock_guard lock(mutex);
                if (!writes.empty()) {
                    job = writes.front();
                    writes.pop_front();
                    // Raised under the same lock as the pop, so flush cannot see an empty queue
                    // and a zero count while this write is still to be sent.
                    ++writing;
                }
            }
            // An empty path means the queue was empty. The timer is then set to a time that does
            // not come, and the wait ends when send cancels it; the loop goes back to look at the
            // queue.
            if (job.first.empty()) {
                wake.expires_at(net::steady_timer::time_point::max());
                boost::system::error_code ignored;
                co_await wake.async_wait(net::redirect_error(net::use_awaitable, ignored));
                continue;
            }
            // For example {"value":true} for a boolean, or {"value":123.0} for a number.
            const std::string body = "{\"value\":" + json_value_text(job.second) + "}";
            std::string outcome;
            try {
                beast::tcp_stream stream(co_await net::this_coro::executor);
                co_await connect(stream);
                const auto [status, answer] = co_await request(stream, http::verb::post, json_target(job.first), body);
                outcome = status == 200 ? "" : "answered " + std::to_string(status);
            } catch (const boost::system::system_error& e) {
                outcome = e.code() == beast::error::timeout ? "no answer" : e.code().message();
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            // Locked only after the last co_await of the round: a mutex held across a suspension
            // would block the caller's take and send while the network answers.
            std::lock_guard lock(mutex);
            --writing;
            note(outcome.empty() ? "wrote " + job.first + " = " + json_value_text(job.second)
                                 : "writing " + job.first + " = " + json_value_text(job.second) + " failed: " + outcome);
            changed.notify_all();
        }
    }
};

link::link(mapping map, endpoint where, link_options options) : state_(std::make_shared<state>())
{
    state& s = *state_;
    s.map = std::move(map);
    s.where = std::move(where);
    s.options = options;
    s.paths = s.map.read_paths();
    s.read.insert(s.paths.begin(), s.paths.end());
    s.listened = s.paths;
    if (!s.map.clicks.empty()) {
        s.clicks = canonical_path(s.map.clicks);
        s.listened.push_back(s.clicks);
    }
    // Both coroutines are queued before the thread starts, since io.run returns at once when it
    // has no work. The thread starts last because it reads the fields filled in above.
    net::co_spawn(s.io, s.run(), net::detached);
    net::co_spawn(s.io, s.writer(), net::detached);
    s.thread = std::thread([&s] { s.io.run(); });
}

link::~link()
{
    // Stops without sending what is still queued, so a caller that wants its writes delivered must
    // call flush first. The join is needed before the state may go, because the thread uses it by
    // reference.
    state_->io.stop();
    state_->thread.join();
}

const mapping& link::map() const
{
    return state_->map;
}

link_snapshot link::take()
{
    state& s = *state_;
    // Held for the whole method, so that values, status, agreements and messages describe the same
    // moment; the lookup below reads the properties without locking and relies on it.
    std::lock_guard lock(s.mutex);
    link_snapshot out;
    out.state = s.phase;
    out.subscribed = s.subscribed;
    out.stale = s.phase != link_state::live;
    out.answers = s.answers;
    out.complete = true;
    const property_lookup lookup = [&s](const std::string& path) -> const property_value* {
        const auto found = s.properties.find(path);
        return found == s.properties.end() ? nullptr : &found->second;
    };
    for (const read_rule& rule : s.map.reads) {
        // Caught per rule, so that one property of the wrong type costs its own token and the
        // other tokens still get their values.
        try {
            if (const std::optional<double> value = convert(rule, lookup))
                out.values.emplace_back(rule.token, *value);
        } catch (const input_error& e) {
            s.note(std::string("cannot convert for token ") + std::to_string(rule.token) + ": " + e.what());
        }
    }
    for (const std::string& p : s.paths)
        if (s.properties.count(p) == 0)
            out.complete = false;
    switch (s.phase) {
    case link_state::connecting:
        out.status = "connecting to FlightGear at " + s.where.text();
        break;
    case link_state::live:
        out.status = "live at " + s.where.text() + (s.subscribed ? " (subscribed)" : " (polling)");
        break;
    case link_state::lost:
        // ever_live separates a FlightGear that went away, whose last values are still shown, from
        // one that has not been reached since the start.
        out.status = s.ever_live ? "lost at " + s.where.text() + ": " + s.reason + " (values stale, reconnecting)"
                                 : "not answering at " + s.where.text() + ": " + s.reason + " (retrying)";
        break;
    }
    out.agreements = agreements(s.map, lookup);
    // Swapping with the new snapshot's empty list hands each click over once. The messages are
    // swapped below, after the conversions, so that a failed conversion is reported in this same
    // snapshot.
    out.clicks.swap(s.new_clicks);
    out.window_heard = s.last_click.has_value();
    out.sessions = s.sessions;
    out.messages.swap(s.messages);
    return out;
}

std::optional<std::string> link::send(std::uint32_t event)
{
    state& s = *state_;
    bool any = false;
    std::string text = "written to FlightGear:";
    {
        std::lock_guard lock(s.mutex);
        for (const write_rule& w : s.map.writes) {
            if (w.event != event)
                continue;
            any = true;
            const std::string path = canonical_path(w.path);
            property_value value = w.value;
            if (w.what == write_rule::action::add) {
                // Turning a knob from a value FlightGear has not told would set the property from nothing.
                const auto known = s.properties.find(path);
                if (known == s.properties.end() || known->second.type == property_value::kind::text) {
                    s.note("event " + std::to_string(event) + " not written: " + path +
                           " has no value from FlightGear yet");
                    continue;
                }
                const property_value& now = known->second;
                // A boolean counts as 1 or 0 and an absent value as 0. With a step of 1 and a wrap
                // of 0 to 360, a value of 359 becomes 360 and is brought back to 0.
                double next = (now.type == property_value::kind::number    ? now.number
                               : now.type == property_value::kind::boolean ? (now.boolean ? 1.0 : 0.0)
                                                                            : 0.0) + w.step;
                if (w.wrap)
                    next = wrapped(next, w.wrap->first, w.wrap->second);
                value = property_value{property_value::kind::number, next, false, {}};
            }
            // Stored without waiting for FlightGear's answer, so quick turns add up: two events of
            // step 1 from 10 write 11 and then 12, where the old value would give 11 twice. The
            // next answer for the property replaces it.
            if (s.read.count(path) != 0)
                s.properties[path] = value;
            s.writes.emplace_back(path, value);
            text += " " + path + " = " + json_value_text(value);
        }
    }
    if (!any)
        return std::nullopt;
    // A timer may not be used from two threads at once, so the cancel is posted to the link's
    // thread. Posting also prevents a missed wake-up: if the writer has just found the queue
    // empty, it reaches its wait before that thread can run the cancel.
    net::post(s.io, [&s] { s.wake.cancel(); });
    return text;
}

bool link::wait_complete(std::chrono::milliseconds limit, bool until_lost)
{
    state& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto complete = [&s] {
        for (const std::string& p : s.paths)
            if (s.properties.count(p) == 0)
                return false;
        return true;
    };
    // The condition is tested before waiting, so a link already complete, or already lost with
    // until_lost, returns at once. The second call to complete tells the caller which of the
    // reasons ended the wait.
    s.changed.wait_for(lock, limit, [&] { return complete() || (until_lost && s.phase == link_state::lost); });
    return complete();
}

bool link::flush(std::chrono::milliseconds limit)
{
    state& s = *state_;
    std::unique_lock lock(s.mutex);
    // True says that nothing is left to wait for, not that the writes succeeded; how each one
    // ended is in the messages of the next take.
    return s.changed.wait_for(lock, limit, [&s] { return s.writes.empty() && s.writing == 0; });
}

}  // namespace gauge_host::flightgear
