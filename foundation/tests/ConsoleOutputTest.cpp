#include "foundation/ConsoleOutput.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

// Each line is written as text then a line end; without the console lock two threads'
// pieces could interleave into merged or split lines.
TEST(ConsoleOutputTest, TwoThreadsPrintingGiveWholeLines)
{
	const int lines_per_thread = 1000;
	const std::string a_text = std::string(300, 'a');
	const std::string b_text = std::string(300, 'b');

	testing::internal::CaptureStdout();
	std::thread a(
	    [&]
	    {
		    for(int i = 0; i < lines_per_thread; ++i)
			    printLineToConsole(a_text + std::to_string(i));
	    });
	std::thread b(
	    [&]
	    {
		    for(int i = 0; i < lines_per_thread; ++i)
			    conPrint(b_text + std::to_string(i));
	    });
	a.join();
	b.join();
	const std::string output = testing::internal::GetCapturedStdout();

	std::istringstream in(output);
	std::string line;
	int num_lines = 0;
	int next_a = 0, next_b = 0; // each thread's lines stay in its own order
	while(std::getline(in, line))
	{
		num_lines++;
		if(line.compare(0, a_text.size(), a_text) == 0 && line.size() > a_text.size() && line[a_text.size()] != 'a')
			EXPECT_EQ(line.substr(a_text.size()), std::to_string(next_a++));
		else if(line.compare(0, b_text.size(), b_text) == 0 && line.size() > b_text.size() &&
		        line[b_text.size()] != 'b')
			EXPECT_EQ(line.substr(b_text.size()), std::to_string(next_b++));
		else
			ADD_FAILURE() << "broken line: " << line.substr(0, 80);
	}
	EXPECT_EQ(num_lines, 2 * lines_per_thread);
	EXPECT_EQ(next_a, lines_per_thread);
	EXPECT_EQ(next_b, lines_per_thread);
	EXPECT_EQ(output.back(), '\n');
}
