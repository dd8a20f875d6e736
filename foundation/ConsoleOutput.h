// The server's log: whole lines to standard output under one process-wide lock.
#pragma once

#include <string>

void printLineToConsole(const std::string& text);
void printToConsoleWithoutNewline(const std::string& text);
// Without the lock: for main's fatal-error handlers.
void printLineToStdErr(const std::string& text);

// Short form used throughout the server.
inline void conPrint(const std::string& text) { printLineToConsole(text); }

class PrintOutput
{
public:
	virtual ~PrintOutput() = default;
	virtual void printLine(const std::string& text) = 0;
	virtual void printText(const std::string& text) = 0;
};

class StandardPrintOutput : public PrintOutput
{
public:
	void printLine(const std::string& text) override { printLineToConsole(text); }
	void printText(const std::string& text) override { printToConsoleWithoutNewline(text); }
};
