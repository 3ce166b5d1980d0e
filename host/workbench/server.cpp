// The workbench's web server: Boost.Beast over Asio on one thread, which also runs the panel's frame loop, so
// that every call into a module is made from the thread the modules expect. Pages get the panel over a
// WebSocket: JSON text messages both ways, and the picture as binary messages carrying the part that changed.
// Asio includes winsock2.h, which must come before windows.h; Boost 1.74's coroutine support uses
// std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <windows.h>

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
};

constexpr std::string_view PANEL_PICTURE_PATH = "/panel.png";

// The value of NAME=VALUE in a request's query, empty when it has none. Values are taken as they are: a gauge's
// name is plain letters, digits and underscores.
std::string query_value(std::string_view target, std::string_view name)
{
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return {};
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

constexpr std::uint64_t MAX_PAGE_FILE_BYTES = 16 << 20;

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

class page : public std::enable_shared_from_this<page> {
public:
    page(tcp::socket socket, server& owner);
    ~page();
    void start(http::request<http::string_body> request);
    void send(std::string text);
    void owe_picture(const gauge_box& area);
    void close();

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
    gauge_box owed_{};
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
        : session_(bench), acceptor_(io_), ticker_(io_), options_(options)
    {
        const tcp::endpoint local(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port));
        acceptor_.open(local.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(false));
        acceptor_.bind(local);
        acceptor_.listen(LISTEN_BACKLOG);
        acceptor_.non_blocking(true);  // for taking the connections queued, in accept()
        port_ = acceptor_.local_endpoint().port();
        page_dir_ = beside_program("workbench\\");
    }

    int port() const { return port_; }
    session& live_session() { return session_; }
    std::size_t& held() { return held_; }
    std::chrono::seconds page_timeout() const { return std::chrono::seconds(options_.page_timeout); }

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
        for (const json& message : session_.greeting())
            p->send(message_text(message));
        const picture& shown = session_.current_picture();
        p->owe_picture({0, 0, shown.width, shown.height});
    }

    void closed(const std::shared_ptr<page>& p) { pages_.erase(p); }
    // The pages as they are now, to go through while a send may close one of them.
    std::vector<std::shared_ptr<page>> open_pages() const { return {pages_.begin(), pages_.end()}; }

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
    }

    bool allowed_host(std::string_view host) const
    {
        return host == "127.0.0.1:" + std::to_string(port_) || host == "localhost:" + std::to_string(port_);
    }

    // A page of another site must not drive the panel: a browser names the page's origin, which must be ours.
    bool allowed_origin(std::string_view origin) const
    {
        return origin.empty() || origin == "http://127.0.0.1:" + std::to_string(port_) ||
               origin == "http://localhost:" + std::to_string(port_);
    }

    http::response<http::string_body> file_response(const http::request<http::string_body>& request)
    {
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        response.set(http::field::server, "gauge_host workbench");
        response.set(http::field::cache_control, "no-store");
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        auto plain = [&](http::status status, const std::string& text) {
            response.result(status);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = text + "\n";
            response.prepare_payload();
            return response;
        };
        if (!allowed_host(std::string_view(request[http::field::host].data(), request[http::field::host].size())))
            return plain(http::status::forbidden, "the workbench answers only to 127.0.0.1 and localhost");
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
        const std::string view = query_value(target, "gauge");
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
        if (session_.tick(seconds)) {
            ++pictures_;
            for (const auto& p : open_pages())
                p->owe_picture(session_.changed_area());
        }
        frames_ += session_.frames() - before;
        ++ticks_;
        flush();
        busy_ += clock::now() - now;
        if (now - rate_start_ >= std::chrono::seconds(1)) {
            const double span = std::chrono::duration<double>(now - rate_start_).count();
            const json rate = {{"type", "rate"}, {"fps", frames_ / span}, {"pictures", pictures_ / span},
                              {"frame", session_.frames()},
                              {"tick_ms", 1000.0 * std::chrono::duration<double>(busy_).count() / std::max<std::uint64_t>(ticks_, 1)}};
            for (const auto& p : open_pages())
                p->send(message_text(rate));
            rate_start_ = now;
            frames_ = pictures_ = ticks_ = 0;
            busy_ = {};
        }
        // The next frame is due a period after the last one was due; a late frame does not pile up others.
        next_tick_ += FRAME_PERIOD;
        if (next_tick_ < now)
            next_tick_ = now + FRAME_PERIOD;
        ticker_.expires_at(next_tick_);
        ticker_.async_wait([this](const beast::error_code& failed) {
            if (!failed)
                tick();
        });
    }

    void flush()
    {
        for (const json& message : session_.take_broadcasts()) {
            const std::string text = message_text(message);
            for (const auto& p : open_pages())
                p->send(text);
        }
    }

    session& session_;
    // Connections sending a request, the longest waiting first. Declared before the io_context, whose handlers hold
    // the connections: each takes itself off as it goes, even while the io_context is destroyed.
    std::list<connection*> waiting_;
    std::size_t held_ = 0;  // bytes the pages hold, against HELD_LIMIT; the pages outlive nothing declared before it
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
        if (websocket::is_upgrade(request_)) {
            const std::string_view host(request_[http::field::host].data(), request_[http::field::host].size());
            const std::string_view origin(request_[http::field::origin].data(), request_[http::field::origin].size());
            if (target != "/socket" || !owner_.allowed_host(host) || !owner_.allowed_origin(origin))
                return refuse(http::status::forbidden, "the page's socket is /socket, opened from the workbench's own page");
            if (!owner_.room_for_page())
                return refuse(http::status::service_unavailable,
                              "the workbench has " + std::to_string(PAGE_LIMIT) + " pages open; close one and reload");
            stream_.expires_never();
            auto opening = std::make_shared<page>(stream_.release_socket(), owner_);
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

page::page(tcp::socket socket, server& owner) : ws_(std::move(socket)), owner_(owner), incoming_(owner.held()) {}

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
            self->owner_.message(self, std::string_view(static_cast<const char*>(data.data()), data.size()));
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

void page::owe_picture(const gauge_box& area)
{
    if (area.width <= 0 || area.height <= 0)
        return;
    if (owed_.width <= 0) {
        owed_ = area;
    } else {
        const int left = std::min(owed_.x, area.x);
        const int top = std::min(owed_.y, area.y);
        const int right = std::max(owed_.x + owed_.width, area.x + area.width);
        const int bottom = std::max(owed_.y + owed_.height, area.y + area.height);
        owed_ = {left, top, right - left, bottom - top};
    }
    write();
}

std::string page::picture_payload()
{
    const picture& shown = owner_.live_session().current_picture();
    const auto [x, y, w, h] = owed_;
    owed_ = {};
    const std::uint32_t header[PICTURE_HEADER_WORDS] = {
        static_cast<std::uint32_t>(owner_.live_session().picture_number()),
        static_cast<std::uint32_t>(shown.width),
        static_cast<std::uint32_t>(shown.height),
        static_cast<std::uint32_t>(x),
        static_cast<std::uint32_t>(y),
        static_cast<std::uint32_t>(w),
        static_cast<std::uint32_t>(h),
        0};
    std::string payload(sizeof header + static_cast<std::size_t>(w) * h * 4, '\0');
    std::memcpy(payload.data(), header, sizeof header);
    char* out = payload.data() + sizeof header;
    for (int row = 0; row < h; ++row) {
        std::memcpy(out, shown.at(x, y + row), static_cast<std::size_t>(w) * 4);
        out += static_cast<std::size_t>(w) * 4;
    }
    return payload;
}

void page::write()
{
    if (writing_ || !open_)
        return;
    bool binary = false;
    if (!queue_.empty()) {
        sending_ = std::move(queue_.front());
        queue_.pop_front();
    } else if (owed_.width > 0) {
        sending_ = picture_payload();
        binary = true;
    } else {
        return;
    }
    writing_ = true;
    ws_.binary(binary);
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
    try {
        running = std::make_unique<server>(live, options);
    } catch (const boost::system::system_error& failed) {
        std::fprintf(stderr, "gauge_host serve: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                     listen_failure(failed.code()).c_str());
        return false;
    }
    // Before the first line that says it is serving: a Ctrl-C sent on reading it is a stop, not Wine's ending.
    stop_on_console_events(running.get());
    std::printf("workbench: serving %s on 127.0.0.1 only; open http://127.0.0.1:%d/\n",
                options.panel_file.c_str(), running->port());
    std::printf("workbench: Ctrl-C stops it\n");
    std::fflush(stdout);
    running->run();
    stop_on_console_events(nullptr);
    return true;
}

}  // namespace gauge_host::workbench
