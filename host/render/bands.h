// Rows of a large picture drawn side by side: the few render threads each take a band of them.
#pragma once

#include <cstddef>
#include <functional>

namespace gauge_host {

// Below the cost of copying this many pixels a job is done at once on the calling thread: a panel or a gauge at
// its own size never waits for another thread, and small layers cost no hand-over.
constexpr std::size_t BANDED_PIXELS = std::size_t{1} << 17;

// Runs work(first_row, end_row) over the rows [first, end) of a job costing about as much as copying `pixels`
// pixels, in bands side by side when that is large, and returns when every band is done. The bands of one call must not write the same bytes;
// a call made from inside a band, or while another thread's job runs, is done at once on its own thread.
void in_bands(int first, int end, std::size_t pixels, const std::function<void(int, int)>& work);

// How many threads draw a large job's bands, the calling one included.
int band_threads();

}  // namespace gauge_host
