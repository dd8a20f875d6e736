/*
 * Holds back repeated failure lines by steady-clock time, while every failure, printed or not,
 * costs the accept loop a pause.
 */
#include "networking/AcceptFailureThrottle.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/MessageableThread.h"

#include <string>

void AcceptFailureThrottle::acceptFailed(const std::string& line, MessageableThread& thread,
                                         std::atomic<bool>& keep_running)
{
	const std::string printed = lineToPrint(line, Clock::now());
	if(!printed.empty()) conPrint(printed);
	thread.waitForPeriod(PAUSE_S, keep_running);
}

std::string AcceptFailureThrottle::lineToPrint(const std::string& line, Clock::time_point now)
{
	// last_printed has no meaning until printed_any is set. A failure 0.5 s after a line is
	// counted; one exactly 1.0 s after it prints.
	if(printed_any && now - last_printed < std::chrono::duration<double>(PRINT_INTERVAL_S))
	{
		not_printed++;
		return std::string();
	}
	printed_any = true;
	last_printed = now;
	std::string printed = line;
	if(not_printed > 0) printed += " (" + std::to_string(not_printed) + " more accept failures not printed)";
	not_printed = 0;
	return printed;
}
