#include "foundation/ConsoleOutput.h"

int main(int, char**)
{
	printLineToConsole("Morlevant server v1.5.13");
	return 0;
}
