#pragma once
// The terminal view of the top digests: a fixed-width table rendered from TopRow
// records, and a loop that redraws it every few seconds until told to stop. Digest
// texts come from the agent and so from the monitored server's clients: every control
// character is neutralised before it reaches the terminal.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "local_service/records.h"

namespace ks::local_service {

// Sort key names as given on the command line (`--sort=time`): time (total time,
// the default), calls, mean, p99, errors, rows.
Result<TopSort> ParseTopSort(std::string_view name);
// The command-line name of a sort key ("time", "calls", ...).
std::string_view TopSortName(TopSort sort);
// What the key means, for the table's header ("total time", "calls", ...).
std::string_view TopSortTitle(TopSort sort);

// A latency in microseconds in human units: "0us", "850us", "12.3ms", "1.20s", "2m05s".
std::string FormatLatency(double us);
// A count in compact form: "0", "999", "12.3k", "4.56M", "7.89G".
std::string FormatCount(double n);

struct TopTableOptions {
    // Terminal columns; the digest text is cut to what is left after the fixed
    // columns. 0 = no limit (the whole text on one line).
    size_t Width = 120;
    int64_t WindowSeconds = 60;  // shown in the header
    TopSort Sort = TopSort::TotalTime;
    int64_t Now = 0;  // Unix seconds shown in the header; 0 = leave the time out
};

// The table as text, one line per row, '\n'-terminated. Rows are shown in the order
// of `options.Sort` (ties by total time, then id), whatever order they come in.
// Columns: rank, digest id (16 hex), calls/s, mean and p99 latency, errors, rows,
// share of total time, digest text.
std::string RenderTopTable(std::span<const TopRow> rows, const TopTableOptions& options);

struct TopLoopOptions {
    int64_t WindowSeconds = 60;
    TopSort Sort = TopSort::TotalTime;
    size_t Limit = 20;
    std::chrono::milliseconds Interval{2000};
    // Columns to fit; 0 = the terminal's width when `out` is one, else no limit.
    size_t Width = 0;
    // Once: one plain table, no escape codes, then return (for scripts).
    bool Once = false;
};

// Reads view.Top over the last WindowSeconds and writes the table to `out`. In loop
// mode it clears the screen (ANSI codes) before every redraw and returns soon after
// `stop` becomes true (checked at least every 100 ms). Returns an error only when
// writing to `out` fails.
Result<bool> RunTopLoop(ServiceView& view, const TopLoopOptions& options, const std::atomic<bool>& stop,
                        std::FILE* out = stdout);

// The terminal's width in columns when `f` is a terminal, else 0.
size_t TerminalWidth(std::FILE* f);

}  // namespace ks::local_service
