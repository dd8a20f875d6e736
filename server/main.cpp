// The server's entry point.
#include "server/ServerProcess.h"

int main(int argc, char** argv)
{
	return runServerProcess(argc, argv);
}
