// A recorded flight as a source of variables: played frame by frame with the panel, or set to any moment.
#include <algorithm>

#include "panel_runtime.h"
#include "workbench.h"

namespace gauge_host::workbench {

namespace {

// Holds one parsed recording and a current time within it, and writes the values at that time into
// the simulator. handle() takes the commands: "load" must succeed before the others are accepted,
// and "seek" moves the time at once. While playing, before_frame() advances the time and applies
// the values, and playing ends at the recording's end. time_ is kept on the recording's own clock,
// while status() and "seek" count from its start.
class recording_source : public variable_source {
public:
    std::string name() const override { return "recording"; }

    void before_frame(double seconds) override
    {
        if (!loaded_ || !playing_)
            return;
        // Capped at the end, so a long frame still applies the last values before playing stops.
        time_ = std::min(time_ + seconds, loaded_->end);
        apply();
        if (time_ >= loaded_->end)
            playing_ = false;
    }

    json status() const override
    {
        if (!loaded_)
            return {{"loaded", false}, {"text", "no recording"}};
        return {{"loaded", true},
                {"file", file_},
                {"time", time_ - loaded_->start},
                {"length", loaded_->end - loaded_->start},
                {"playing", playing_},
                {"columns", loaded_->columns.size()}};
    }

    bool handle(const json& message, std::string& problem) override
    {
        const std::string action = message.value("action", "");
        if (action == "load") {
            if (!message.contains("text") || !message["text"].is_string()) {
                problem = "a recording to load has its \"text\", the CSV file's";
                return false;
            }
            const std::string file = message.value("file", "recording.csv");
            try {
                // If parsing throws, the assignment never happens, so the recording loaded before
                // stays in place with its time and play state.
                loaded_ = parse_recording(message["text"].get<std::string>(), file);
            } catch (const panel_input_error& bad) {
                problem = bad.what();
                return false;
            }
            file_ = file;
            time_ = loaded_->start;
            playing_ = false;
            apply();
            return true;
        }
        if (!loaded_) {
            problem = "no recording is loaded";
            return false;
        }
        if (action == "play") {
            // Play at the end starts over, since before_frame() would otherwise stop again at
            // once. The values change with the next frame, not here.
            if (time_ >= loaded_->end)
                time_ = loaded_->start;
            playing_ = true;
        } else if (action == "stop") {
            playing_ = false;
        } else if (action == "seek") {
            if (!message.contains("time") || !message["time"].is_number()) {
                problem = "\"time\" is the seconds from the recording's start";
                return false;
            }
            // With a recording from 100 to 160, a time of 30 gives 130, 90 gives 160 and -5 gives
            // 100. Whether it is playing stays as it was.
            time_ = std::clamp(loaded_->start + message["time"].get<double>(), loaded_->start, loaded_->end);
            apply();
        } else {
            problem = "a recording takes \"load\", \"play\", \"stop\" and \"seek\"";
            return false;
        }
        return true;
    }

private:
    void apply() const
    {
        // Needs a loaded recording; the callers check or load it first.
        for (const auto& [token, value] : loaded_->values_at(time_))
            simulator::current().set_variable(token, value);
    }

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

std::unique_ptr<variable_source> make_recording_source_from_file(const std::string& file)
{
    auto source = std::make_unique<recording_source>();
    std::string problem;
    // Without a separator, npos + 1 wraps to 0 and the whole string is the name.
    const std::string name = file.substr(file.find_last_of("/\\") + 1);
    // Goes through the same "load" as a message, so the source starts at the recording's
    // beginning, stopped, and a refusal becomes an exception.
    if (!source->handle({{"action", "load"}, {"file", name}, {"text", read_text_file(file, "recording")}}, problem))
        throw panel_input_error(problem);
    return source;
}

}  // namespace gauge_host::workbench
