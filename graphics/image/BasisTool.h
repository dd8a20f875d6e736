// Runs the Basis Universal command-line tool (basisu) on files in a folder. The tool parses
// untrusted files, so it runs confined: no shell, its own folder and process group, no inherited
// descriptors beyond /dev/null input and a private log, limits on address space, file size and CPU
// time, and a wall-clock deadline after which it is killed. It is always reaped.
#pragma once

#include <string>
#include <vector>

class BasisTool
{
public:
	// $MORLEVANT_BASISU when set and not empty, else the path scripts/install-deps installs to.
	static std::string defaultPath();

	explicit BasisTool(std::string path, double deadline_seconds = 60);

	// Runs the tool with the arguments in working_dir and returns the last 64 KiB of its log
	// (standard output and error). Throws quelm::Exception when it cannot start, is killed by a signal or the deadline,
	// or exits with a non-zero status; the message ends with the last 4 KiB of its log.
	std::string run(const std::vector<std::string>& args, const std::string& working_dir) const;

	const std::string& path() const { return tool_path; }
	double deadline() const { return deadline_s; }

	static constexpr unsigned long long max_address_space = 2ull << 30;
	static constexpr unsigned long long max_file_size = 1ull << 30;
	static constexpr unsigned long long max_cpu_seconds = 600;
	static constexpr size_t log_tail_bytes = 4096;
	static constexpr size_t max_returned_log_bytes = 65536;

private:
	std::string tool_path;
	double deadline_s;
};
