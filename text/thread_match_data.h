#pragma once

// Match data for the 8-bit UTF-8 rules (the native and the game rules), one per thread so that shared
// compiled rules need no lock.

struct pcre2_real_match_data_8;

namespace pimlet {

// Room for four pairs: the whole match and groups 1 to 3. Made on the thread's first search and freed
// when the thread ends; read the offsets before the thread's next search. Throws std::bad_alloc.
pcre2_real_match_data_8* thread_match_data();

}  // namespace pimlet
