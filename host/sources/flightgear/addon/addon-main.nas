# The panel host's gauges inside FlightGear: a resizable Canvas window showing the panel (or one of its gauges) as
# `gauge_host serve` draws it, many times a second, and sending the clicks made in it back to the gauges.
#
# Pictures: FlightGear's Canvas image loads an http:// src through FlightGear's own HTTP client each time src is
# written; a write aborts the load under way, and a load takes a frame or two. So a few image elements take turns:
# one shows the newest picture while the others load the next ones. A finished load is seen by its source
# rectangle: the add-on clears source/right before each load, and the image sets it to 1 when its picture came.
#
# Clicks go out as a property that the host's FlightGear link listens to (the `click` line of
# panels/flightgear.map), not as a request to the host: the workbench takes no state-changing request without the
# page's own checks, and the link already trusts this FlightGear.
#
# Properties under /addons/by-id/user.gaugehost.Panel/addon-devel/ (set with --prop: at start, or at any time):
#   host                 the workbench's HOST:PORT (default 127.0.0.1:8400, as `make flightgear` serves it)
#   view                 "panel" for the whole panel, or one gauge's name as panel.cfg gives it ("compasscard")
#   click                written for each click: "SERIAL VIEW X Y BUTTON", X and Y from 0 to 1 across the picture
#   state                "live", or why no picture comes
#   pictures             new pictures shown since the start (at most one a FlightGear frame)
#   pictures-per-second  new pictures shown a second over the last two seconds, measured here
#   loads-per-second     pictures loaded a second (more than shown when two come in one frame)
#   window/open          true shows the window (the menu "Panel gauges" does it too)
#   window/x, window/y, window/width, window/height
#                        its place and size, kept in the add-on's storage folder from one run to the next
#   placement/on         the HSI's picture on the Cessna 172P's heading indicator in the 3D cockpit
#   placement/gauge      the gauge shown there (default "compasscard")

var IMAGES = 5;            # one shown, the others loading
var AWAY_SECONDS = 2.0;    # no picture for this long: the window says the host is away
var RETRY_SECONDS = 5.0;   # a load without answer for this long is asked again: FlightGear tells Nasal nothing of a
                           # load that failed, and on a slow FlightGear a load that succeeds takes seconds
var RATE_SECONDS = 2.0;    # pictures per second over this span
var WATCH_PERIOD = 0.25;   # how often loads are checked
var DEFAULT_HOST = "127.0.0.1:8400";
var DEFAULT_SIZE = [760, 360];  # the window's first size: the demo panel's
var SETTINGS_FILE = "/window.xml";

# A listener that can be removed: an add-on's own setlistener (FlightGear 2020.3's module wrapper) does not return
# the listener's id.
var listen = func(node, fn, init, runtime) globals.setlistener(node, fn, init, runtime);

var settings = nil;  # the addon-devel node
var clicks_made = 0; # the clicks' serial: every click's text differs from the one before, window after window
var storage = nil;   # the add-on's storage folder

var setting = func(name, default) {
    var value = settings.getValue(name);
    return (value == nil or value == "") ? default : value;
};

# The picture's address for a view: http://HOST/panel.png, or .../panel.png?gauge=NAME for one gauge.
var picture_url = func(view) {
    var url = "http://" ~ setting("host", DEFAULT_HOST) ~ "/panel.png";
    return view == "panel" ? url ~ "?" : url ~ "?gauge=" ~ view ~ "&";
};

# ---- A stream of pictures into a group of a canvas ---------------------------------------------------------------

var Stream = {
    # view: as the view property; on_size(width, height): the picture's own size, once known; on_away(away)
    new: func(group, view, on_size, on_away) {
        var m = {parents: [Stream], group: group, view: view, on_size: on_size, on_away: on_away,
                 images: [], numbers: [], since: [], shown: -1, shown_number: 0, serial: 0,
                 size: nil, box: nil, last_picture: systime(), away: 1, times: [], loads: [], frame: nil,
                 count: 0, listeners: []};  # away until the first picture comes
        for (var i = 0; i < IMAGES; i += 1) {
            var image = group.createChild("image");
            image.hide();
            append(m.images, image);
            append(m.numbers, 0);
            append(m.since, 0);
            m._watch_load(i);
        }
        for (var i = 0; i < IMAGES; i += 1)
            m._load(i);
        m.timer = maketimer(WATCH_PERIOD, m, m._watch);
        m.timer.start();
        return m;
    },
    del: func {
        me.timer.stop();
        foreach (var l; me.listeners)
            removelistener(l);
        me.listeners = [];
    },
    # The picture's place in the canvas: x, y, width, height. Until the first picture has come, the images keep no
    # size of their own, so that the first one takes its picture's.
    place: func(box) {
        me.box = box;
        foreach (var image; me.images)
            image.set("x", box[0]).set("y", box[1]).setSize(box[2], box[3]);
    },
    # New pictures shown a second, and pictures loaded a second (more, when two come in one frame).
    rate: func {
        var now = systime();
        while (size(me.times) and me.times[0] < now - RATE_SECONDS)
            me.times = subvec(me.times, 1);
        while (size(me.loads) and me.loads[0] < now - RATE_SECONDS)
            me.loads = subvec(me.loads, 1);
        return [size(me.times) / RATE_SECONDS, size(me.loads) / RATE_SECONDS];
    },
    _watch_load: func(i) {
        var right = me.images[i]._node.getNode("source/right", 1);
        append(me.listeners, listen(right, func(n) {
            if (n.getValue() == 1)
                me._loaded(i);
        }, 0, 0));
    },
    _load: func(i) {
        me.serial += 1;
        me.numbers[i] = me.serial;
        me.since[i] = systime();
        me.images[i].set("source/right", 0);
        me.images[i].set("src", picture_url(me.view) ~ "n=" ~ me.serial);
    },
    _loaded: func(i) {
        if (me.size == nil) {
            # A fresh image element takes the picture's own size, the picture's proportions for the layout, just
            # after it has set its source rectangle.
            var next_frame = maketimer(0, func me._learn_size(i));
            next_frame.singleShot = 1;
            next_frame.start();
            return;
        }
        var now = systime();
        me.last_picture = now;
        append(me.loads, now);
        # Pictures that come in the same frame replace each other before FlightGear draws: one is shown.
        var frame = getprop("/sim/time/elapsed-sec");
        if (frame != me.frame) {
            me.frame = frame;
            append(me.times, now);
            me.count += 1;
        }
        if (me.away) {
            me.away = 0;
            me.on_away(0);
        }
        if (me.numbers[i] < me.shown_number) {
            me._load(i);  # overtaken by a newer picture
            return;
        }
        var was = me.shown;
        me.shown = i;
        me.shown_number = me.numbers[i];
        me.images[i].show();
        if (was >= 0 and was != i) {
            me.images[was].hide();
            me._load(was);
        }
    },
    _learn_size: func(i) {
        me.size = [me.images[i].get("size[0]"), me.images[i].get("size[1]")];
        me.on_size(me.size[0], me.size[1]);
        me._loaded(i);
    },
    _watch: func {
        var now = systime();
        for (var i = 0; i < IMAGES; i += 1)
            if (i != me.shown and now - me.since[i] > RETRY_SECONDS)
                me._load(i);  # no answer: the host is away or the request was lost; ask again
        if (!me.away and now - me.last_picture > AWAY_SECONDS) {
            me.away = 1;
            me.on_away(1);
        }
    },
};

# The box that shows a picture of this size whole in the area, its proportions kept, centred.
var fit = func(picture, area) {
    var scale = math.min(area[2] / picture[0], area[3] / picture[1]);
    var w = picture[0] * scale;
    var h = picture[1] * scale;
    return [area[0] + (area[2] - w) / 2, area[1] + (area[3] - h) / 2, w, h];
};

# ---- The window --------------------------------------------------------------------------------------------------

var PanelWindow = {
    new: func {
        var m = {parents: [PanelWindow], listeners: []};
        m.view = setting("view", "panel");
        var size = [setting("window/width", DEFAULT_SIZE[0]), setting("window/height", DEFAULT_SIZE[1])];
        m.window = canvas.Window.new(size, "dialog");
        m.window.set("resize", 1);
        m.window.setPosition(setting("window/x", 10), setting("window/y", 30));
        m.canvas = m.window.createCanvas();
        m.canvas.setColorBackground(0.08, 0.08, 0.09, 1);
        m.root = m.canvas.createGroup();
        m.stream = Stream.new(m.root, m.view, func(w, h) m.layout(), func(away) m.show_away(away));
        m.message = m.root.createChild("text")  # after the pictures, so drawn over them
            .setAlignment("center-center")
            .setFontSize(16)
            .setColor(1, 0.85, 0.4)
            .setFont("LiberationFonts/LiberationSans-Bold.ttf");
        m.show_away(1);
        m.layout();
        foreach (var image; m.stream.images)
            m._take_clicks(image);
        var node = m.window._node;
        foreach (var name; ["content-size[0]", "content-size[1]", "tf/t[0]", "tf/t[1]"])
            append(m.listeners, listen(node.getNode(name, 1), func m.moved(), 0, 0));
        m.save_timer = maketimer(1, m, m.save);
        m.save_timer.singleShot = 1;
        m.title_timer = maketimer(1, m, m.retitle);
        m.title_timer.start();
        m.retitle();
        # The window's close button deletes it: closed through the property, which stops what runs for it.
        m.window.del = func settings.setBoolValue("window/open", 0);
        return m;
    },
    close: func {
        me.stream.del();
        me.title_timer.stop();
        me.save_timer.stop();
        foreach (var l; me.listeners)
            removelistener(l);
        me.listeners = [];
        call(canvas.Window.del, [], me.window);
    },
    area: func [0, 0, me.window.get("content-size[0]"), me.window.get("content-size[1]")],
    layout: func {
        var area = me.area();
        me.message.setTranslation(area[2] / 2, area[3] / 2);
        if (me.stream.size != nil)
            me.stream.place(fit(me.stream.size, area));
    },
    show_away: func(away) {
        if (away) {
            settings.setValue("state", "no picture from gauge_host at " ~ setting("host", DEFAULT_HOST));
            me.message.setText("No picture from gauge_host at " ~ setting("host", DEFAULT_HOST) ~
                               "\n(make flightgear, or gauge_host serve PANEL.cfg --flightgear ...)\nretrying")
                .show();
            foreach (var image; me.stream.images)
                image.setColorFill(0.35, 0.35, 0.35);  # the last picture greyed
        } else {
            settings.setValue("state", "live");
            me.message.hide();
            foreach (var image; me.stream.images)
                image.setColorFill(1, 1, 1);
        }
    },
    retitle: func {
        var (rate, loads) = me.stream.rate();
        settings.setDoubleValue("pictures-per-second", rate);
        settings.setDoubleValue("loads-per-second", loads);
        settings.setIntValue("pictures", me.stream.count);
        me.window.setTitle(sprintf("Panel host gauges: %s, %.0f pictures/s", me.view, rate));
    },
    # A press in the picture: its place from 0 to 1 across the picture, for the link to click the gauge there.
    _take_clicks: func(image) {
        image.addEventListener("mousedown", func(e) {
            var box = me.stream.box;
            if (box == nil or e.button == 1)
                return;
            var x = (e.localX - box[0]) / box[2];
            var y = (e.localY - box[1]) / box[3];
            if (x < 0 or y < 0 or x >= 1 or y >= 1)
                return;
            clicks_made += 1;
            settings.setValue("click", sprintf("%d %s %.5f %.5f %s", clicks_made, me.view, x, y,
                                               e.button == 2 ? "right" : "left"));
        });
    },
    moved: func {
        me.layout();
        me.save_timer.restart(1);
    },
    save: func {
        var node = me.window._node;
        settings.setIntValue("window/width", node.getValue("content-size[0]"));
        settings.setIntValue("window/height", node.getValue("content-size[1]"));
        settings.setIntValue("window/x", node.getValue("tf/t[0]"));
        settings.setIntValue("window/y", node.getValue("tf/t[1]"));
        if (storage != nil)
            io.write_properties(storage ~ SETTINGS_FILE, settings.getNode("window"));
    },
};

# ---- The HSI on the heading indicator ----------------------------------------------------------------------------

# The Cessna 172P's heading indicator (Aircraft/c172p/Models/Interior/Panel/Instruments/hi/hi.ac): object "Front",
# the square glass in front of the turning card, is drawn from hi.png with u 0.522..0.982 and v 0.023..0.968. A
# canvas of hi.png's size stands in for hi.png on that object alone, with the HSI's picture in that region (canvas
# y runs down, texture v up).
var PLACEMENT = {node: "Front", texture: "hi.png"};
var PLACEMENT_SIZE = [1024, 512];
var PLACEMENT_AREA = [0.522 * 1024, (1 - 0.968) * 512, (0.982 - 0.522) * 1024, (0.968 - 0.023) * 512];

var HeadingIndicator = {
    new: func {
        var m = {parents: [HeadingIndicator]};
        m.canvas = canvas.new({name: "Panel host HSI", size: PLACEMENT_SIZE, view: PLACEMENT_SIZE, mipmapping: 1});
        m.canvas.setColorBackground(0.05, 0.05, 0.05, 1);
        m.canvas.addPlacement(PLACEMENT);
        var root = m.canvas.createGroup();
        m.stream = Stream.new(root, setting("placement/gauge", "compasscard"),
                              func(w, h) m.stream.place(fit([w, h], PLACEMENT_AREA)), func(away) nil);
        return m;
    },
    del: func {
        me.stream.del();
        me.canvas.del();
    },
};

# ---- Start -------------------------------------------------------------------------------------------------------

var main = func(addon) {
    settings = addon.node.getNode("addon-devel", 1);
    storage = addon.createStorageDir();
    if (io.stat(storage ~ SETTINGS_FILE) != nil)
        io.read_properties(storage ~ SETTINGS_FILE, settings.getNode("window", 1));
    settings.setBoolValue("window/open", 0);  # opened below, once the listeners are there
    settings.setValue("click", "");           # there before the first click, for the link to listen to
    var shown = nil;
    var placed = nil;
    var close = func {
        if (shown != nil)
            shown.close();
        shown = nil;
    };
    setlistener(settings.getNode("window/open", 1), func(n) {
        if (n.getBoolValue() and shown == nil)
            shown = PanelWindow.new();
        elsif (!n.getBoolValue())
            close();
    }, 0, 0);
    setlistener(settings.getNode("placement/on", 1), func(n) {
        if (n.getBoolValue() and placed == nil)
            placed = HeadingIndicator.new();
        elsif (!n.getBoolValue() and placed != nil) {
            placed.del();
            placed = nil;
        }
    }, 1, 0);
    # A view changed at run time takes a new window, which learns the new picture's size.
    setlistener(settings.getNode("view", 1), func {
        if (shown != nil) {
            close();
            shown = PanelWindow.new();
        }
    }, 0, 0);
    settings.setBoolValue("window/open", 1);
};
