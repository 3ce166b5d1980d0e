// A recorded flight as a source of variables: played frame by frame with the panel, or set to any moment.
#include <algorithm>

#include "panel_runtime.h"
#include "sources.h"
#include "variable_source.h"

namespace gauge_host {

namespace {

// Gives null both when the field is missing and when it holds something other than text, so
// callers report the two cases alike.
const std::string* text_field(const source_fields& fields, const std::string& name)
{
    const source_value* v = find_field(fields, name);
    return v != nullptr ? std::get_if<std::string>(v) : nullptr;
}

class recording_source : public variable_source {
public:
    recording_source() = default;
    // time_ is initialised from loaded_, not from the parameter, which has been moved from by
    // then. This works because loaded_ is declared before time_.
    explicit recording_source(recording played, std::string file)
        : loaded_(std::move(played)), file_(std::move(file)), time_(loaded_->start)
    {
    }

    std::string name() const override { return "recording"; }

    void before_frame(panel_window& panel, double seconds) override
    {
        if (!loaded_)
            return;
        // The clock moves first and the values are sent after, so the frame that reaches the end
        // still shows the last moment. With 0 seconds the time stays put and the current moment is
        // sent again.
        if (playing_) {
            time_ = std::min(time_ + seconds, loaded_->end);
            if (time_ >= loaded_->end)
                playing_ = false;
        }
        // The values go out whether playing or not, so a stopped recording keeps setting its
        // variables each frame and a seek shows without play.
        for (const auto& [token, value] : loaded_->values_at(time_))
            panel.set(sim_variable{token, {}}, value);
    }

    source_fields status() const override
    {
        if (!loaded_)
            return {{"loaded", false}, {"text", std::string("no recording")}};
        // Times are told relative to the recording's start, the scale "seek" takes. If the rows
        // run from 100 to 160, a time_ of 130 is told as 30 of a length of 60.
        return {{"loaded", true},
                {"file", file_},
                {"time", time_ - loaded_->start},
                {"length", loaded_->end - loaded_->start},
                {"playing", playing_},
                {"columns", static_cast<double>(loaded_->columns.size())}};
    }

    // A request takes effect at the next before_frame, which the caller may make at once with 0 seconds.
    bool handle(const source_fields& request, std::string& problem) override
    {
        const std::string* action_text = text_field(request, "action");
        // An action that is missing or no text becomes empty and ends in one of the refusals
        // below.
        const std::string action = action_text != nullptr ? *action_text : "";
        if (action == "load") {
            const std::string* text = text_field(request, "text");
            if (text == nullptr) {
                problem = "a recording to load has its \"text\", the CSV file's";
                return false;
            }
            const std::string* named = text_field(request, "file");
            const std::string file = named != nullptr ? *named : "recording.csv";
            try {
                // A parse that throws leaves loaded_ unassigned, and file_, time_ and playing_
                // change only after it. A bad file therefore leaves the earlier recording as it
                // was, still playing if it was.
                loaded_ = parse_recording(*text, file);
            } catch (const input_error& bad) {
                problem = bad.what();
                return false;
            }
            file_ = file;
            time_ = loaded_->start;
            playing_ = false;
            return true;
        }
        if (!loaded_) {
            problem = "no recording is loaded";
            return false;
        }
        if (action == "play") {
            // Play at the end starts over; otherwise the next frame would stop it again at once.
            if (time_ >= loaded_->end)
                time_ = loaded_->start;
            playing_ = true;
        } else if (action == "stop") {
            playing_ = false;
        } else if (action == "seek") {
            const source_value* t = find_field(request, "time");
            if (t == nullptr || !std::holds_alternative<double>(*t)) {
                problem = "\"time\" is the seconds from the recording's start";
                return false;
            }
            // A time outside the recording goes to its nearer end: with rows from 100 to 160, a
            // seek to 90 gives 190 and lands on 160. playing_ is left alone, so a seek during play
            // goes on from there.
            time_ = std::clamp(loaded_->start + std::get<double>(*t), loaded_->start, loaded_->end);
        } else {
            problem = "a recording takes \"load\", \"play\", \"stop\" and \"seek\"";
            return false;
        }
        return true;
    }

private:
    std::optional<recording> loaded_;
    std::string file_;
    double time_ = 0.0;
    bool playing_ = false;
};

}  // namespace

std::unique_ptr<variable_source> make_recording_source()
{
    return std::make_unique<recording_source>();
}

std::unique_ptr<variable_source> make_recording_source(recording played)
{
    // With no separator find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
    // path as the name. The name must be taken before played is moved from in the next statement.
    std::string file = played.path.substr(played.path.find_last_of("/\\") + 1);
    return std::make_unique<recording_source>(std::move(played), std::move(file));
}

std::unique_ptr<variable_source> make_recording_source_from_file(const std::string& file)
{
    return make_recording_source(read_recording(file));
}

}  // namespace gauge_host
