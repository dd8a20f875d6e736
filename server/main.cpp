// The server's entry point.
#include "server/ServerProcess.h"

#include <cstdlib>
#include <malloc.h>

int main(int argc, char** argv)
{
	// glibc gives threads arenas of their own, up to eight per core; with a thread per connection
	// they keep freed memory the process never gets back (a 30-minute soak of 100 clients grew
	// 17 % this way, 3 % with two arenas, at no cost seen in the load benchmarks). An operator's
	// MALLOC_ARENA_MAX still decides.
	if(!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
	return runServerProcess(argc, argv);
}
