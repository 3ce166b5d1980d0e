// The workbench's web server: Boost.Beast over Asio on one thread, which also runs the panel's frame loop, so
// that every call into a module is made from the thread the modules expect. Pages get the panel over a
// WebSocket: JSON text messages both ways, and the picture as binary messages carrying the part that changed.
// Asio includes winsock2.h, which must come before windows.h; Boost 1.74's coroutine support uses
// std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <windows.h>

#include "access.h"
#include "display.h"
#include "picture_stream.h"
#include "server.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>

namespace gauge_host::workbench {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using clock = std::chrono::steady_clock;

constexpr auto FRAME_PERIOD = std::chrono::microseconds(16667);  // the panel loop's 60 frames a second
constexpr auto PULL_INTERVAL = std::chrono::milliseconds(50);
constexpr std::size_t MESSAGE_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t QUEUE_LIMIT = 4096;   // text messages waiting for a page that stopped reading
// What all the pages hold at once, the messages coming in and the text waiting to go out: a cap on the whole
// server for the messages coming in, so that many pages each holding an unfinished message cannot take its memory.
constexpr std::size_t HELD_LIMIT = 64 * 1024 * 1024;
constexpr std::size_t KEPT_CAPACITY = 64 * 1024;  // a page's own room for small messages, kept between messages
constexpr std::size_t QUEUED_LIMIT = 8 * 1024 * 1024;  // text waiting for one page that stopped reading
constexpr std::size_t PICTURE_HEADER_WORDS = 8;
// Connections held open must not take the workbench away: each has this long to send its request in full, this
// many may be sending one at once (see take()), and this many pages may be open (another is refused).
constexpr auto REQUEST_TIME = std::chrono::seconds(10);
constexpr std::size_t WAITING_LIMIT = 64;
constexpr std::size_t PAGE_LIMIT = 16;
constexpr auto ACCEPT_TURN = std::chrono::milliseconds(2);  // taking queued connections, between frames
// Connections the system completes before they are taken: beyond this a flood waits in its own retries instead
// of each costing the server an accept and a close.
constexpr int LISTEN_BACKLOG = 64;

// The page's files, by the path a browser asks for: nothing else is served.
struct page_file {
    const char* path;
    const char* file;
    const char* type;
};
constexpr page_file PAGE_FILES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/workbench.js", "workbench.js", "text/javascript; charset=utf-8"},
    {"/workbench.css", "workbench.css", "text/css; charset=utf-8"},
    {"/qoi.js", "qoi.js", "text/javascript; charset=utf-8"},
    {"/display", "display.html", "text/html; charset=utf-8"},
    {"/display.html", "display.html", "text/html; charset=utf-8"},
    {"/display.js", "display.js", "text/javascript; charset=utf-8"},
    {"/display.css", "display.css", "text/css; charset=utf-8"},
};

constexpr std::string_view PANEL_PICTURE_PATH = "/panel.png";

constexpr std::uint64_t MAX_PAGE_FILE_BYTES = 16 << 20;

// The sockets: the developer's page's, and the display views'.
constexpr std::string_view PAGE_SOCKET = "/socket";
constexpr std::string_view DISPLAY_SOCKET = "/display/socket";

const char* TOKEN_REFUSED =
    "this workbench answers only requests that carry its access token: open the address gauge_host serve printed "
    "when it started (it ends in ?token=...)";

std::string_view field(const http::request<http::string_body>& request, http::field name)
{
    const auto value = request[name];
    return {value.data(), value.size()};
}

std::string_view path_of(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

std::string read_file(const std::string& path)
{
    try {
        return read_whole_file(path, MAX_PAGE_FILE_BYTES);
    } catch (const file_problem&) {
        return {};
    }
}

class server;
class connection;

// One open page: a WebSocket with its own queue, so that a slow page never holds up the others. Pictures are
// not queued: the page is owed the area changed since the last picture it got, sent from the newest picture.
// A page's incoming message, counted with what every other page holds against HELD_LIMIT. Beast grows it through
// prepare(); past the limit that fails as a message too big would, and the page is closed.
class counted_buffer {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    explicit counted_buffer(std::size_t& held) : held_(held) {}
    ~counted_buffer() { held_ -= counted_; }
    counted_buffer(const counted_buffer&) = delete;
    counted_buffer& operator=(const counted_buffer&) = delete;

    std::size_t size() const { return buffer_.size(); }
    std::size_t max_size() const { return buffer_.max_size(); }
    std::size_t capacity() const { return buffer_.capacity(); }
    const_buffers_type data() const { return buffer_.data(); }
    const_buffers_type cdata() const { return buffer_.cdata(); }
    mutable_buffers_type data() { return buffer_.data(); }
    mutable_buffers_type prepare(std::size_t n)
    {
        // Every page may hold a small message whatever the others hold; a larger one takes its room from the limit.
        const std::size_t wanted = buffer_.size() + n;
        const std::size_t growth = wanted > buffer_.capacity() ? wanted - buffer_.capacity() : 0;
        if (wanted > KEPT_CAPACITY && growth > HELD_LIMIT - std::min(held_, HELD_LIMIT))
            throw std::length_error("the pages hold too much at once");
        const mutable_buffers_type room = buffer_.prepare(n);
        recount();
        return room;
    }
    void commit(std::size_t n) { buffer_.commit(n); }
    void consume(std::size_t n)
    {
        buffer_.consume(n);
        if (buffer_.size() == 0 && buffer_.capacity() > KEPT_CAPACITY)
            buffer_.shrink_to_fit();
        recount();
    }

private:
    void recount()
    {
        held_ = held_ - counted_ + buffer_.capacity();
        counted_ = buffer_.capacity();
    }

    beast::flat_buffer buffer_;
    std::size_t& held_;
    std::size_t counted_ = 0;
};

// A display view is a page too: it is owed its subject's pictures instead of the developer's page's.
class page : public std::enable_shared_from_this<page> {
public:
    page(tcp::socket socket, server& owner, bool display);
    ~page();
    void start(http::request<http::string_body> request);
    void send(std::string text);
    void owe_picture(const picture_area& area);
    void close();
    bool display() const { return display_; }
    const std::optional<display_subject>& subject() const { return subject_; }
    // A display view's subject from now on: the whole of its picture is owed.
    void show(const display_subject& subject);
    // Bytes sent since the last call.
    std::size_t take_sent() { return std::exchange(sent_, 0); }

private:
    void read();
    void write();
    std::string picture_payload();

    websocket::stream<beast::tcp_stream> ws_;
    server& owner_;
    counted_buffer incoming_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;  // of queue_ and sending_, counted against HELD_LIMIT
    std::string sending_;
    picture_area owed_;
    bool display_;
    std::optional<display_subject> subject_;
    std::size_t sent_ = 0;
    bool writing_ = false;
    bool open_ = false;
};

class server;

// Ctrl-C, Ctrl-Break and a console's closing stop the server the same way (scripts/wine_run hands SIGTERM on as
// Ctrl-C). Windows calls the handler on a thread of its own: it posts the stop to the server's thread. Every later
// event is let go, so that a second Ctrl-C (the terminal's and the one handed on) cannot end the process while the
// modules unload.
std::mutex stop_mutex;
server* stop_target = nullptr;

BOOL WINAPI on_console_event(DWORD event);

void stop_on_console_events(server* target)
{
    {
        std::lock_guard lock(stop_mutex);
        stop_target = target;
    }
    static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    (void)installed;
}

class server {
public:
    server(session& bench, const serve_options& options)
        : session_(bench), displays_(bench), acceptor_(io_), ticker_(io_), options_(options)
    {
        const tcp::endpoint local(net::ip::make_address(options.listen.value_or("127.0.0.1")),
                                  static_cast<unsigned short>(options.port));
        acceptor_.open(local.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(false));
        acceptor_.bind(local);
        acceptor_.listen(LISTEN_BACKLOG);
        acceptor_.non_blocking(true);  // for taking the connections queued, in accept()
        port_ = acceptor_.local_endpoint().port();
        access_ = options.listen ? access_rules::listening(*options.listen, port_, options.token)
                                 : access_rules::local(port_);
        page_dir_ = beside_program("workbench\\");
    }

    int port() const { return port_; }
    session& live_session() { return session_; }
    std::size_t& held() { return held_; }
    std::chrono::seconds page_timeout() const { return std::chrono::seconds(options_.page_timeout); }
    display_pictures& displays() { return displays_; }
    const access_rules& access() const { return access_; }

    void run()
    {
        accept();
        last_tick_ = clock::now();
        next_tick_ = last_tick_ + FRAME_PERIOD;
        rate_start_ = last_tick_;
        tick();
        io_.run();
    }

    // From any thread.
    void request_stop()
    {
        net::post(io_, [this] {
            if (!stopping_)
                stop();
        });
    }

    void stop()
    {
        std::printf("workbench: stopping\n");
        std::fflush(stdout);
        stopping_ = true;
        beast::error_code ignored;
        acceptor_.close(ignored);
        ticker_.cancel();
        for (const auto& p : std::set(pages_))
            p->close();
        io_.stop();
    }

    void opened(const std::shared_ptr<page>& p)
    {
        pages_.insert(p);
        // A page that only watches sends nothing of its own: it pings, so that its silence means it has gone.
        p->send(message_text({{"type", "keepalive"}, {"ping_seconds", std::max<int>(1, options_.page_timeout / 3)}}));
        // A display view says first what it shows and at what size.
        if (p->display())
            return;
        for (const json& message : session_.greeting())
            p->send(message_text(message));
        const picture& shown = session_.current_picture();
        p->owe_picture({0, 0, shown.width, shown.height});
    }

    // The pages as they are now, to go through while a send may close one of them.
    std::vector<std::shared_ptr<page>> open_pages() const { return {pages_.begin(), pages_.end()}; }

    void closed(const std::shared_ptr<page>& p)
    {
        if (pages_.erase(p) != 0 && p->subject())
            displays_.unwatch(*p->subject());
    }

    // A display view's message: what it shows ({"type": "view", ...}) or a click on its picture.
    void view_message(const std::shared_ptr<page>& from, std::string_view text)
    {
        const json message = json::parse(text, nullptr, false);
        auto refuse = [&](const std::string& why) { from->send(message_text(json{{"type", "error"}, {"message", why}})); };
        if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
            return refuse("a message is a JSON object with a \"type\" string");
        const std::string type = message["type"];
        if (type == "view") {
            const auto subject = displays_.subject_for(message);
            if (const auto* why = std::get_if<std::string>(&subject))
                return refuse(*why);
            const display_subject& asked = std::get<display_subject>(subject);
            displays_.watch(asked);
            // A view closed meanwhile, or by this answer (it stopped reading), has released what it showed.
            from->send(message_text(displays_.view_message(asked)));
            if (pages_.count(from) == 0) {
                displays_.unwatch(asked);
                return;
            }
            if (from->subject())
                displays_.unwatch(*from->subject());
            from->show(asked);
            return;
        }
        if (type == "click") {
            if (!from->subject())
                return refuse("a view says what it shows before it clicks");
            const bool numbers = message.contains("x") && message["x"].is_number_integer() && message.contains("y") &&
                                 message["y"].is_number_integer();
            const std::string button = message.contains("button") && message["button"].is_string()
                                           ? message["button"].get<std::string>()
                                           : "left";
            if (!numbers || (button != "left" && button != "right"))
                return refuse("a click has whole numbers \"x\" and \"y\" in the view's picture pixels and a "
                              "\"button\", \"left\" or \"right\"");
            std::vector<json> reply;
            displays_.click(*from->subject(), message["x"].get<int>(), message["y"].get<int>(), button, reply);
            for (const json& r : reply)
                from->send(message_text(r));
            flush();
            pull_frame();
            return;
        }
        if (type == "ping")
            return;
        refuse("unknown message type '" + type + "' for a display view");
    }

    void picture_cost(double seconds) { developer_seconds_ += seconds, ++developer_messages_; }

    // A page counts from its handshake on, so that a burst of them cannot pass the limit before any is open.
    bool room_for_page() const { return pages_.size() < PAGE_LIMIT; }
    void opening(const std::shared_ptr<page>& p) { pages_.insert(p); }

    void take(tcp::socket socket);
    void waiting(connection& c);
    void done_waiting(connection& c);

    // A message of one page: its replies to it, what every page must see to all.
    void message(const std::shared_ptr<page>& from, std::string_view text)
    {
        std::vector<json> reply;
        session_.handle(text, reply);
        for (const json& r : reply)
            from->send(message_text(r));
        flush();
        pull_frame();
    }

    // A request a page of another site made, or one naming us by a name we do not have (a rebinding of a name
    // to this machine), must not reach the panel; nor, listening beyond this machine, one without the token.
    bool allowed_host(std::string_view host) const { return access_.allowed_host(host); }
    bool allowed_origin(std::string_view origin) const { return access_.allowed_origin(origin); }
    bool carries_token(const http::request<http::string_body>& request) const
    {
        const std::string_view target(request.target().data(), request.target().size());
        return access_.carries_token(target, field(request, http::field::cookie));
    }

    http::response<http::string_body> file_response(const http::request<http::string_body>& request)
    {
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        response.set(http::field::server, "gauge_host workbench");
        response.set(http::field::cache_control, "no-store");
        // The page's address may hold the token: it is never passed on to another site.
        response.set("Referrer-Policy", "no-referrer");
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = path_of(target);
        auto plain = [&](http::status status, const std::string& text) {
            response.result(status);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = text + "\n";
            response.prepare_payload();
            return response;
        };
        if (!allowed_host(field(request, http::field::host)))
            return plain(http::status::forbidden, access_.needs_token()
                                                      ? "the workbench answers only to its own addresses"
                                                      : "the workbench answers only to 127.0.0.1 and localhost");
        if (!carries_token(request))
            return plain(http::status::forbidden, TOKEN_REFUSED);
        // A page opened with the token in its address loads its own files and socket with the cookie.
        if (access_.needs_token() && query_field(target, "token"))
            response.set(http::field::set_cookie, access_.cookie());
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return plain(http::status::method_not_allowed, "the workbench serves GET only");
        if (path == PANEL_PICTURE_PATH)
            return picture_response(request, target, response);
        for (const page_file& f : PAGE_FILES) {
            if (path != f.path)
                continue;
            std::string body = read_file(page_dir_ + f.file);
            if (body.empty())
                return plain(http::status::internal_server_error, "the page file " + page_dir_ + f.file + " is missing");
            response.result(http::status::ok);
            response.set(http::field::content_type, f.type);
            if (request.method() == http::verb::head) {
                response.content_length(body.size());
                return response;
            }
            response.body() = std::move(body);
            response.prepare_payload();
            return response;
        }
        return plain(http::status::not_found, "no such page: " + std::string(path));
    }

private:
    // The panel's picture now as PNG, or one gauge's as the panel shows it (?gauge=NAME), for viewers that take
    // pictures, not the page's stream: FlightGear's Canvas images. Encoded once per picture and view.
    http::response<http::string_body> picture_response(const http::request<http::string_body>& request,
                                                       std::string_view target,
                                                       http::response<http::string_body>& response)
    {
        const std::string view = query_field(target, "gauge").value_or("");
        const std::optional<gauge_box> box = view.empty() ? std::nullopt : session_.box_of_gauge(view);
        if (!view.empty() && !box) {
            response.result(http::status::not_found);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "the panel has no gauge named '" + view + "'\n";
            response.prepare_payload();
            return response;
        }
        encoded_picture& cached = encoded_[view];
        if (cached.number != session_.picture_number() || cached.bytes.empty()) {
            const picture& whole = session_.current_picture();
            cached.bytes = box ? encode_png(crop(whole, box->x, box->y, box->width, box->height)) : encode_png(whole);
            cached.number = session_.picture_number();
        }
        response.result(http::status::ok);
        response.set(http::field::content_type, "image/png");
        if (request.method() == http::verb::head) {
            response.content_length(cached.bytes.size());
            return response;
        }
        response.body() = cached.bytes;
        response.prepare_payload();
        return response;
    }

    void accept();
    void tick()
    {
        if (stopping_)
            return;
        const auto now = clock::now();
        const double seconds = std::chrono::duration<double>(now - last_tick_).count();
        last_tick_ = now;
        const std::uint64_t before = session_.frames();
        const bool new_picture = session_.tick(seconds);
        // The display views first: their pictures are the ones a pilot waits for.
        for (const auto& [subject, part] : displays_.update())
            for (const auto& p : open_pages())
                if (p->subject() == subject)
                    p->owe_picture(part);
        if (new_picture) {
            ++pictures_;
            for (const auto& p : open_pages())
                if (!p->display())
                    p->owe_picture(session_.changed_area());
        }
        frames_ += session_.frames() - before;
        ++ticks_;
        flush();
        busy_ += clock::now() - now;
        if (now - rate_start_ >= std::chrono::seconds(1)) {
            const double span = std::chrono::duration<double>(now - rate_start_).count();
            // What a picture message costs to make: the developer's pages' own, and the display views' shared.
            const auto [display_ms, display_messages] = displays_.take_message_costs();
            const double message_ms =
                developer_messages_ + display_messages == 0
                    ? 0.0
                    : (1e3 * developer_seconds_ + display_ms * display_messages) / (developer_messages_ + display_messages);
            json rate = {{"type", "rate"}, {"fps", frames_ / span}, {"pictures", pictures_ / span},
                         {"frame", session_.frames()},
                         {"tick_ms", 1000.0 * std::chrono::duration<double>(busy_).count() / std::max<std::uint64_t>(ticks_, 1)},
                         {"message_ms", message_ms}};
            for (const auto& p : open_pages()) {
                rate["sent"] = static_cast<double>(p->take_sent()) / span;
                p->send(message_text(rate));
            }
            rate_start_ = now;
            frames_ = pictures_ = ticks_ = 0;
            developer_seconds_ = 0.0;
            developer_messages_ = 0;
            busy_ = {};
        }
        // The next frame is due a period after the last one was due; a late frame does not pile up others.
        next_tick_ += FRAME_PERIOD;
        if (next_tick_ < now)
            next_tick_ = now + FRAME_PERIOD;
        wait_for_tick();
    }

    void wait_for_tick()
    {
        ticker_.expires_at(next_tick_);
        ticker_.async_wait([this](const beast::error_code& failed) {
            if (!failed)
                tick();
        });
    }

    // A page's change brings the next frame forward instead of waiting for the clock's tick, so that it shows
    // within the frame it was made in; the period starts again from there. Frames stay at least a quarter period
    // apart and only one is brought forward in PULL_INTERVAL, so that a stream of changes keeps the loop near its
    // 60 frames a second (and in step with the changes, when they come once a frame).
    void pull_frame()
    {
        const auto now = clock::now();
        const auto soonest = std::max(last_tick_ + FRAME_PERIOD / 4, now);
        if (stopping_ || next_tick_ <= soonest || now - last_pull_ < PULL_INTERVAL)
            return;
        last_pull_ = now;
        next_tick_ = soonest;
        wait_for_tick();
    }

    void flush()
    {
        for (const json& message : session_.take_broadcasts()) {
            const std::string text = message_text(message);
            for (const auto& p : open_pages())
                if (!p->display())
                    p->send(text);
        }
    }

    session& session_;
    // Connections sending a request, the longest waiting first. Declared before the io_context, whose handlers hold
    // the connections: each takes itself off as it goes, even while the io_context is destroyed.
    std::list<connection*> waiting_;
    std::size_t held_ = 0;  // bytes the pages hold, against HELD_LIMIT; the pages outlive nothing declared before it
    display_pictures displays_;
    access_rules access_;
    double developer_seconds_ = 0.0;
    int developer_messages_ = 0;
    net::io_context io_{1};
    tcp::acceptor acceptor_;
    net::steady_timer ticker_;
    serve_options options_;
    std::set<std::shared_ptr<page>> pages_;
    struct encoded_picture {
        std::uint64_t number = 0;
        std::string bytes;
    };
    std::map<std::string, encoded_picture> encoded_;  // by view: "" the panel, else a gauge's name
    std::string page_dir_;
    int port_ = 0;
    bool stopping_ = false;
    clock::time_point last_tick_;
    clock::time_point next_tick_;
    clock::time_point last_pull_;
    clock::time_point rate_start_;
    std::uint64_t frames_ = 0;
    std::uint64_t pictures_ = 0;
    std::uint64_t ticks_ = 0;
    clock::duration busy_{};

    friend class page;
    friend class connection;
    net::io_context& io() { return io_; }
};

// One HTTP connection: page files, or the upgrade to the page's WebSocket at /socket.
class connection : public std::enable_shared_from_this<connection> {
public:
    connection(tcp::socket socket, server& owner) : stream_(std::move(socket)), owner_(owner) {}
    ~connection() { owner_.done_waiting(*this); }

    void read()
    {
        request_ = {};
        stream_.expires_after(REQUEST_TIME);
        owner_.waiting(*this);
        http::async_read(stream_, buffer_, request_,
                         [self = shared_from_this()](const beast::error_code& failed, std::size_t) {
                             self->owner_.done_waiting(*self);
                             if (!failed)
                                 self->answer();
                         });
    }

    // Closed to make room for a newer connection; its read ends with an error.
    void drop()
    {
        owner_.done_waiting(*this);
        stream_.close();
    }

private:
    void answer()
    {
        const std::string_view target(request_.target().data(), request_.target().size());
        const std::string_view path = path_of(target);
        if (websocket::is_upgrade(request_)) {
            if ((path != PAGE_SOCKET && path != DISPLAY_SOCKET) || !owner_.allowed_host(field(request_, http::field::host)) ||
                !owner_.allowed_origin(field(request_, http::field::origin)))
                return refuse(http::status::forbidden, "the page's socket is /socket, the display view's /display/socket, "
                                                       "each opened from the workbench's own pages");
            if (!owner_.carries_token(request_))
                return refuse(http::status::forbidden, TOKEN_REFUSED);
            if (!owner_.room_for_page())
                return refuse(http::status::service_unavailable,
                              "the workbench has " + std::to_string(PAGE_LIMIT) + " pages open; close one and reload");
            stream_.expires_never();
            auto opening = std::make_shared<page>(stream_.release_socket(), owner_, path == DISPLAY_SOCKET);
            owner_.opening(opening);
            opening->start(std::move(request_));
            return;
        }
        send(std::make_shared<http::response<http::string_body>>(owner_.file_response(request_)));
    }

    // A plain answer, after which the connection is closed.
    void refuse(http::status status, const std::string& text)
    {
        auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = text + "\n";
        response->keep_alive(false);
        response->prepare_payload();
        send(response);
    }

    void send(const std::shared_ptr<http::response<http::string_body>>& response)
    {
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](const beast::error_code& failed, std::size_t) {
                              if (failed || !response->keep_alive()) {
                                  beast::error_code ignored;
                                  self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  return;
                              }
                              self->read();
                          });
    }

    friend class server;
    beast::tcp_stream stream_;
    server& owner_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::list<connection*>::iterator waiting_at_;
    bool waiting_ = false;
};

// A connection that has sent its request is always read, closing the one that has waited longest if there is no
// room; one that has sent nothing yet is read only while there is room, and closed before any work is started for
// it otherwise: under Wine, cancelling a read costs far more than closing a new socket.
void server::take(tcp::socket socket)
{
    beast::error_code ignored;
    if (waiting_.size() >= WAITING_LIMIT && socket.available(ignored) == 0)
        return;
    // A picture goes out as soon as it is drawn, not when the last one is acknowledged.
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<connection>(std::move(socket), *this)->read();
}

void server::waiting(connection& c)
{
    if (waiting_.size() >= WAITING_LIMIT)
        waiting_.front()->drop();
    c.waiting_at_ = waiting_.insert(waiting_.end(), &c);
    c.waiting_ = true;
}

void server::done_waiting(connection& c)
{
    if (!c.waiting_)
        return;
    waiting_.erase(c.waiting_at_);
    c.waiting_ = false;
}

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    std::lock_guard lock(stop_mutex);
    if (stop_target != nullptr)
        stop_target->request_stop();
    stop_target = nullptr;
    return TRUE;
}

void server::accept()
{
    acceptor_.async_accept(net::make_strand(io_), [this](const beast::error_code& failed, tcp::socket socket) {
        if (stopping_)
            return;
        if (!failed) {
            take(std::move(socket));
            // The connections queued behind it come with it, for a short turn so that the frames still run on time.
            for (const auto until = clock::now() + ACCEPT_TURN; clock::now() < until;) {
                tcp::socket next(net::make_strand(io_));
                beast::error_code none;
                acceptor_.accept(next, none);
                if (none)
                    break;
                take(std::move(next));
            }
        }
        accept();
    });
}

page::page(tcp::socket socket, server& owner, bool display)
    : ws_(std::move(socket)), owner_(owner), incoming_(owner.held()), display_(display)
{
}

page::~page()
{
    owner_.held() -= queued_bytes_;
}

void page::start(http::request<http::string_body> request)
{
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.idle_timeout = owner_.page_timeout();
    ws_.set_option(timeout);
    ws_.read_message_max(MESSAGE_LIMIT);
    // A picture goes as one whole message: in fragments a large one waits for many turns of the loop.
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](const beast::error_code& failed) {
        if (failed) {
            self->owner_.closed(self);
            return;
        }
        self->open_ = true;
        self->owner_.opened(self);
        self->read();
    });
}

void page::read()
{
    ws_.async_read(incoming_, [self = shared_from_this()](const beast::error_code& failed, std::size_t) {
        if (failed) {
            self->open_ = false;
            self->owner_.closed(self);
            return;
        }
        if (!self->ws_.got_text()) {
            self->send(message_text(json{{"type", "error"}, {"message", "the workbench takes text messages of JSON only"}}));
        } else {
            const auto data = self->incoming_.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            if (self->display_)
                self->owner_.view_message(self, text);
            else
                self->owner_.message(self, text);
        }
        self->incoming_.consume(self->incoming_.size());
        self->read();
    });
}

void page::send(std::string text)
{
    if (!open_)
        return;
    // A page that stopped reading is let go, rather than held up or its text held for it without end.
    if (queue_.size() >= QUEUE_LIMIT || queued_bytes_ + text.size() > QUEUED_LIMIT) {
        close();
        return;
    }
    queued_bytes_ += text.size();
    owner_.held() += text.size();
    queue_.push_back(std::move(text));
    write();
}

void page::owe_picture(const picture_area& area)
{
    if (empty_area(area))
        return;
    owed_ = united(owed_, area);
    write();
}

void page::show(const display_subject& subject)
{
    subject_ = subject;
    owed_ = {0, 0, subject.width, subject.height};
    write();
}

std::string page::picture_payload()
{
    const picture_area part = std::exchange(owed_, {});
    if (subject_)
        return owner_.displays().message(*subject_, part);
    const auto start = clock::now();
    std::string message = picture_message(owner_.live_session().current_picture(),
                                          static_cast<std::uint32_t>(owner_.live_session().picture_number()), part,
                                          picture_form::qoi);
    owner_.picture_cost(std::chrono::duration<double>(clock::now() - start).count());
    return message;
}

void page::write()
{
    if (writing_ || !open_)
        return;
    bool binary = false;
    if (!queue_.empty()) {
        sending_ = std::move(queue_.front());
        queue_.pop_front();
    } else if (!empty_area(owed_) && (!display_ || subject_)) {
        sending_ = picture_payload();
        binary = true;
    } else {
        return;
    }
    writing_ = true;
    ws_.binary(binary);
    sent_ += sending_.size();
    const std::size_t counted = binary ? 0 : sending_.size();
    ws_.async_write(net::buffer(sending_), [self = shared_from_this(), counted](const beast::error_code& failed,
                                                                                std::size_t) {
        self->writing_ = false;
        self->queued_bytes_ -= counted;
        self->owner_.held() -= counted;
        if (failed) {
            self->open_ = false;
            return;
        }
        self->write();
    });
}

void page::close()
{
    if (!open_)
        return;
    open_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    owner_.closed(shared_from_this());
}

// Why a port cannot be listened on, in words: Wine's sockets give some errors no text of their own.
std::string listen_failure(const boost::system::error_code& code)
{
    if (code == net::error::address_in_use)
        return "the port is in use (another workbench or another program listens on it): give another with --port "
               "P, or --port 0 for any free one";
    if (code == net::error::access_denied)
        return "this user may not listen on that port: give one above 1023 with --port P";
    return code.message() + " (error " + std::to_string(code.value()) + ")";
}

}  // namespace

bool serve(session& live, const serve_options& options)
{
    std::unique_ptr<server> running;
    const std::string address = options.listen.value_or("127.0.0.1");
    try {
        running = std::make_unique<server>(live, options);
    } catch (const boost::system::system_error& failed) {
        std::fprintf(stderr, "gauge_host serve: cannot listen on %s:%d: %s\n", address.c_str(), options.port,
                     listen_failure(failed.code()).c_str());
        return false;
    }
    // Before the first line that says it is serving: a Ctrl-C sent on reading it is a stop, not Wine's ending.
    stop_on_console_events(running.get());
    const access_rules& access = running->access();
    const std::string at = access.address();
    // The token is printed once, here, in the addresses to open; nothing else ever shows it.
    if (access.needs_token()) {
        std::printf("workbench: serving %s on %s port %d to anyone who has the address with its access token\n",
                    options.panel_file.c_str(), address.c_str(), running->port());
        std::printf("workbench: open %s%s\n", at.c_str(), access.query().c_str());
        std::printf("workbench: the display view, for a tablet or another screen: %sdisplay%s\n", at.c_str(),
                    access.query().c_str());
    } else {
        std::printf("workbench: serving %s on 127.0.0.1 only; open %s\n", options.panel_file.c_str(), at.c_str());
        std::printf("workbench: the display view: %sdisplay (one gauge: %sdisplay?gauge=NAME)\n", at.c_str(),
                    at.c_str());
    }
    std::printf("workbench: Ctrl-C stops it\n");
    std::fflush(stdout);
    running->run();
    stop_on_console_events(nullptr);
    return true;
}

}  // namespace gauge_host::workbench
