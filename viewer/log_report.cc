#include "viewer/log_report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <unistd.h>

#include "common/log_events.h"

#include "viewer/line_reader.h"
#include "viewer/log_input.h"
#include "viewer/log_line.h"
#include "viewer/trace_selection.h"

namespace {

constexpr size_t kTopCount = 10;
// A value the summary prints (an address, a reply text) is cut after this many bytes.
constexpr size_t kShownValueBytes = 200;
// Different values one summary table tells apart; further ones are counted together, so that
// a week of logs with countless senders cannot fill the memory.
constexpr size_t kMaxDistinctValues = 20000;
constexpr const char* kOtherValues = "(others, not told apart)";

// Opens each file of `files` into `inputs`; false, with the reason on `err`, when one
// cannot be read.
bool OpenInputs(const std::vector<std::string>& files, bool rereadable, FILE* err,
                std::vector<LogInput>* inputs) {
    for (const std::string& name : files) {
        LogInput input;
        std::string error;
        if (!input.Open(name, rereadable, &error)) {
            std::fprintf(err, "tarnic: %s\n", error.c_str());
            return false;
        }
        inputs->push_back(std::move(input));
    }
    return true;
}

// Calls `take` with each line of each input, in order (from its start when `rewind`);
// false, with the file named on `err`, when one cannot be read to its end.
template <typename Take>
bool ReadInputs(std::vector<LogInput>& inputs, bool rewind, FILE* err, Take take) {
    for (LogInput& input : inputs) {
        std::string error;
        if (rewind && !input.Rewind(&error)) {
            std::fprintf(err, "tarnic: %s\n", error.c_str());
            return false;
        }
        LineReader reader(input.Descriptor());
        ReadLine line;
        while (reader.Next(&line)) {
            take(line);
        }
        if (reader.Error() != 0) {
            std::fprintf(err, "tarnic: cannot read %s: %s\n", input.Name().c_str(),
                         std::strerror(reader.Error()));
            return false;
        }
    }
    return true;
}

using Counts = std::map<std::string, size_t>;

// `value` as the summary prints it: control bytes as "?", cut after kShownValueBytes bytes
// with "..." after it.
std::string ShownValue(std::string_view value) {
    std::string shown(value.substr(0, kShownValueBytes));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) {
            c = '?';
        }
    }
    if (value.size() > kShownValueBytes) {
        shown += "...";
    }
    return shown;
}

void Count(Counts* counts, std::string_view value) {
    std::string shown = ShownValue(value);
    if (counts->size() >= kMaxDistinctValues && counts->find(shown) == counts->end()) {
        shown = kOtherValues;
    }
    ++(*counts)[shown];
}

void PrintTop(FILE* out, const char* title, const Counts& counts, size_t limit) {
    std::fprintf(out, "\n%s\n", title);
    if (counts.empty()) {
        std::fprintf(out, "  none\n");
        return;
    }
    // The values counted together are no contender for the top: they come last.
    std::vector<std::pair<std::string, size_t>> sorted;
    size_t others = 0;
    for (const auto& [name, count] : counts) {
        if (name == kOtherValues) {
            others = count;
        } else {
            sorted.emplace_back(name, count);
        }
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > limit) {
        sorted.resize(limit);
    }
    for (const auto& [name, count] : sorted) {
        std::fprintf(out, "  %7zu  %s\n", count, name.c_str());
    }
    if (others > 0) {
        std::fprintf(out, "  %7zu  %s\n", others, kOtherValues);
    }
}

std::string ShownAddress(const std::string& address) {
    return address.empty() ? std::string("<>") : address;
}

bool ParseDay(const std::string& day, int* year, int* month, int* dayOfMonth) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
        return false;
    }
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (day[i] < '0' || day[i] > '9') {
            return false;
        }
    }
    *year = std::stoi(day.substr(0, 4));
    *month = std::stoi(day.substr(5, 2));
    *dayOfMonth = std::stoi(day.substr(8, 2));
    return *month >= 1 && *month <= 12 && *dayOfMonth >= 1 && *dayOfMonth <= 31;
}

}  // namespace

int TraceCommand(const std::string& wanted, const std::vector<std::string>& files, FILE* out,
                 FILE* err) {
    std::vector<LogInput> inputs;
    if (!OpenInputs(files, true, err, &inputs)) {
        return 2;
    }
    TraceSelection selection(wanted);
    // The lines of each reading go to an unnamed temporary file; the first reading that
    // finds no new id had the final ids from its start, so its lines are the answer. Without
    // a temporary file the readings only learn, and one more prints.
    const int bufferFd = OpenTemporaryFile();
    std::FILE* buffer = bufferFd >= 0 ? fdopen(bufferFd, "w+") : nullptr;
    if (bufferFd >= 0 && buffer == nullptr) {
        close(bufferFd);
    }
    size_t printed = 0;
    bool grew = true;
    while (grew) {
        grew = false;
        printed = 0;
        if (buffer != nullptr && (std::fflush(buffer) != 0 || ftruncate(fileno(buffer), 0) != 0)) {
            std::fclose(buffer);
            buffer = nullptr;
        }
        if (buffer != nullptr) {
            std::rewind(buffer);
        }
        bool read = ReadInputs(inputs, true, err, [&](const ReadLine& text) {
            LogLine line;
            ParseLogLine(text.text, &line);
            grew |= selection.Learn(line);
            if (buffer != nullptr && selection.Wants(line)) {
                std::string shown = ShownLine(text);
                shown += '\n';
                std::fwrite(shown.data(), 1, shown.size(), buffer);
                ++printed;
            }
        });
        if (!read) {
            if (buffer != nullptr) {
                std::fclose(buffer);
            }
            return 2;
        }
    }
    // A temporary file that could not take every line (a full disk) is not trusted: the
    // lines are then read once more and printed directly.
    if (buffer != nullptr && (std::fflush(buffer) != 0 || std::ferror(buffer))) {
        std::fclose(buffer);
        buffer = nullptr;
        printed = 0;
    }
    bool read = true;
    if (buffer != nullptr) {
        std::rewind(buffer);
        char block[64 * 1024];
        size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, buffer)) > 0) {
            std::fwrite(block, 1, got, out);
        }
        read = !std::ferror(buffer);
        std::fclose(buffer);
    } else {
        read = ReadInputs(inputs, true, err, [&](const ReadLine& text) {
            LogLine line;
            ParseLogLine(text.text, &line);
            if (selection.Wants(line)) {
                std::fprintf(out, "%s\n", ShownLine(text).c_str());
                ++printed;
            }
        });
    }
    if (!read) {
        std::fprintf(err, "tarnic: cannot read the temporary file of the trace\n");
        return 2;
    }
    if (printed == 0) {
        std::fprintf(err, "tarnic: no lines for %s\n", ShownValue(wanted).c_str());
        return 1;
    }
    return 0;
}

int SummaryCommand(const std::string& day, const std::vector<std::string>& files, FILE* out,
                   FILE* err) {
    int year = 0;
    int month = 0;
    int dayOfMonth = 0;
    if (!day.empty() && !ParseDay(day, &year, &month, &dayOfMonth)) {
        std::fprintf(err, "tarnic: --day needs a date as YYYY-MM-DD: %s\n", day.c_str());
        return 2;
    }
    using namespace log_events;
    // "received" is the summary's own word for an accepted message.
    static const char* const kEvents[] = {"received",      kStatusDelivered, kStatusSent,
                                          kStatusDeferred, kStatusBounced,   kStatusFailed,
                                          kStatusRejected};
    Counts events;
    Counts rejected;
    Counts loginFailures;
    Counts senders;
    Counts recipients;
    size_t lineCount = 0;
    std::vector<LogInput> inputs;
    if (!OpenInputs(files, false, err, &inputs)) {
        return 2;
    }
    bool read = ReadInputs(inputs, false, err, [&](const ReadLine& text) {
        LogLine line;
        if (!ParseLogLine(text.text, &line)) {
            return;
        }
        if (!day.empty() && (line.month != month || line.day != dayOfMonth ||
                             (line.year != 0 && line.year != year))) {
            return;
        }
        ++lineCount;
        if (line.event == kEventAccepted && IsMessageId(line.id)) {
            ++events["received"];
            Count(&senders, ShownAddress(line.Address(kKeyFrom)));
        } else if (line.event == kEventReject) {
            ++events[kStatusRejected];
            Count(&rejected, line.note.empty() ? std::string("(no reply text)") : line.note);
        } else if (line.event == kEventLogin) {
            const std::string* status = line.Get(kKeyStatus);
            if (status != nullptr && *status == kStatusFailed) {
                const std::string* client = line.Get(kKeyClient);
                Count(&loginFailures, client != nullptr ? *client : std::string("unknown"));
            }
        } else if (line.Has(kKeyTo) && line.Has(kKeyStatus) && IsMessageId(line.id)) {
            const std::string& status = *line.Get(kKeyStatus);
            if (status == kStatusDelivered || status == kStatusSent) {
                Count(&recipients, ShownAddress(line.Address(kKeyTo)));
            }
            if (status != kStatusQueued) {
                Count(&events, status);
            }
        }
    });
    if (!read) {
        return 2;
    }
    std::fprintf(out, "tarnic summary for %s (%zu lines)\n\nMessages\n",
                 day.empty() ? "every day" : day.c_str(), lineCount);
    for (const char* name : kEvents) {
        auto found = events.find(name);
        std::fprintf(out, "  %-10s %7zu\n", name,
                     found == events.end() ? size_t{0} : found->second);
    }
    PrintTop(out, "Rejected by reason", rejected, static_cast<size_t>(-1));
    PrintTop(out, "Login failures by client", loginFailures, static_cast<size_t>(-1));
    PrintTop(out, "Top senders", senders, kTopCount);
    PrintTop(out, "Top recipients", recipients, kTopCount);
    return 0;
}
