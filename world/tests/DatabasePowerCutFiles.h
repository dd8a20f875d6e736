// A file layer for power-cut tests: the calls reach the real files, and beside them it keeps
// what a disk would still hold if the power went at that moment. A file's bytes are durable as of
// its last fdatasync; a creation, rename, link or removal only once its directory was synced.
// Unsynced writes may have reached the disk in part: at every sync point (before each fdatasync
// or directory fsync, and when the test asks) it hands each state the disk could be left in to a
// check, with any choice of the unsynced writes of one file, cut into 512-byte blocks, present.
#pragma once

#include "world/DatabaseFiles.h"

#include <xxhash.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

class PowerCutFiles : public SystemFileCalls
{
public:
	// File name (within the directory) -> bytes.
	using DiskState = std::map<std::string, std::vector<uint8_t>>;

	// Watches the files of dir (the ones there now are taken as durable) and puts itself in place
	// of the system calls until destroyed.
	explicit PowerCutFiles(const std::string& dir_path) : dir(dir_path)
	{
		for(const auto& entry : std::filesystem::directory_iterator(dir))
			if(entry.is_regular_file()) adopt(entry.path().string());
		DatabaseFiles::replacement_for_testing = this;
	}
	~PowerCutFiles() override { DatabaseFiles::replacement_for_testing = nullptr; }
	PowerCutFiles(const PowerCutFiles&) = delete;
	PowerCutFiles& operator=(const PowerCutFiles&) = delete;

	// Called with each distinct state a power cut could leave; the layer is out of the way (the
	// system calls are direct) while it runs.
	std::function<void(const DiskState&)> on_cut;
	// The sync of this number (counted from 0 over fdatasync and directory fsync) returns success
	// without making anything durable: a sync missing from the code.
	int drop_sync = -1;
	int syncs_seen = 0;

	// A sync point that is not a sync: a power cut now.
	void cutNow() { offerCutStates(); }

	// The disk after a power cut now that lost every unsynced write, and the files as they are.
	DiskState durableState() const
	{
		DiskState s;
		for(const auto& [path, node] : durable)
			s[nameOf(path)] = nodes[node].synced;
		return s;
	}
	DiskState liveState() const
	{
		DiskState s;
		for(const auto& entry : std::filesystem::directory_iterator(dir))
			if(entry.is_regular_file()) s[entry.path().filename().string()] = readAll(entry.path().string());
		return s;
	}

	int open(const char* path, int flags, mode_t mode) override
	{
		if(flags & O_DIRECTORY)
		{
			const int fd = ::open(path, flags, mode);
			if(fd >= 0) dir_fds[fd] = path;
			return fd;
		}
		const bool watched = inDir(path);
		if(watched && !live.count(path) && std::filesystem::exists(path)) adopt(path); // made outside the layer
		const int fd = ::open(path, flags, mode);
		const int saved = errno;
		if(fd >= 0 && watched)
		{
			if(!live.count(path))
			{
				nodes.emplace_back(); // new: nothing of it is durable
				live[path] = (int)nodes.size() - 1;
			}
			fd_nodes[fd] = live[path];
			if(flags & O_TRUNC) nodes[live[path]].pending.push_back({true, 0, {}});
		}
		errno = saved;
		return fd;
	}
	int close(int fd) override
	{
		fd_nodes.erase(fd);
		dir_fds.erase(fd);
		return ::close(fd);
	}
	ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override
	{
		const ssize_t w = ::pwrite(fd, buf, n, offset);
		const int saved = errno;
		const auto it = fd_nodes.find(fd);
		if(w > 0 && it != fd_nodes.end())
		{
			const uint8_t* p = static_cast<const uint8_t*>(buf);
			nodes[it->second].pending.push_back({false, (uint64_t)offset, std::vector<uint8_t>(p, p + w)});
		}
		errno = saved;
		return w;
	}
	int ftruncate(int fd, off_t length) override
	{
		const int r = ::ftruncate(fd, length);
		const int saved = errno;
		const auto it = fd_nodes.find(fd);
		if(r == 0 && it != fd_nodes.end()) nodes[it->second].pending.push_back({true, (uint64_t)length, {}});
		errno = saved;
		return r;
	}
	int fdatasync(int fd) override
	{
		if(syncPointDropped()) return 0;
		const int r = ::fdatasync(fd);
		const int saved = errno;
		const auto it = fd_nodes.find(fd);
		if(r == 0 && it != fd_nodes.end())
		{
			Node& node = nodes[it->second];
			node.synced = applied(node, std::vector<bool>(node.pending.size(), true));
			node.pending.clear();
		}
		errno = saved;
		return r;
	}
	int fsync(int fd) override
	{
		const auto d = dir_fds.find(fd);
		if(d == dir_fds.end()) return fdatasync(fd);
		if(syncPointDropped()) return 0;
		const int r = ::fsync(fd);
		const int saved = errno;
		if(r == 0)
		{
			const std::string synced_dir = d->second;
			for(auto it = durable.begin(); it != durable.end();)
				it = parentOf(it->first) == synced_dir ? durable.erase(it) : std::next(it);
			for(const auto& [path, node] : live)
				if(parentOf(path) == synced_dir) durable[path] = node;
		}
		errno = saved;
		return r;
	}
	int rename(const char* from, const char* to) override
	{
		const int r = ::rename(from, to);
		const int saved = errno;
		if(r == 0 && live.count(from))
		{
			live[to] = live[from];
			live.erase(from);
		}
		errno = saved;
		return r;
	}
	int link(const char* from, const char* to) override
	{
		const int r = ::link(from, to);
		const int saved = errno;
		if(r == 0 && live.count(from)) live[to] = live[from];
		errno = saved;
		return r;
	}
	int unlink(const char* path) override
	{
		const int r = ::unlink(path);
		const int saved = errno;
		if(r == 0) live.erase(path);
		errno = saved;
		return r;
	}

private:
	struct Op
	{
		bool truncate; // to offset; else a write of bytes at offset
		uint64_t offset;
		std::vector<uint8_t> bytes;
	};
	struct Node
	{
		std::vector<uint8_t> synced;
		std::vector<Op> pending; // since the last fdatasync, in order
	};

	static inline constexpr uint64_t BLOCK = 512;

	std::string dir;
	std::vector<Node> nodes;
	std::map<std::string, int> live, durable; // path -> node
	std::map<int, int> fd_nodes;
	std::map<int, std::string> dir_fds;
	std::set<uint64_t> states_offered; // hashes

	static std::vector<uint8_t> readAll(const std::string& path)
	{
		std::ifstream f(path, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}
	static std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
	static std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
	bool inDir(const std::string& path) const { return parentOf(path) == dir; }

	void adopt(const std::string& path)
	{
		nodes.push_back({readAll(path), {}});
		live[path] = durable[path] = (int)nodes.size() - 1;
	}

	bool syncPointDropped()
	{
		offerCutStates();
		return syncs_seen++ == drop_sync;
	}

	// Pending writes cut at 512-byte boundaries of the file: the disk writes blocks, not calls.
	static std::vector<Op> blocksOf(const std::vector<Op>& ops)
	{
		std::vector<Op> out;
		for(const Op& op : ops)
		{
			if(op.truncate)
			{
				out.push_back(op);
				continue;
			}
			uint64_t pos = op.offset;
			const uint64_t end = op.offset + op.bytes.size();
			while(pos < end)
			{
				const uint64_t piece_end = std::min(end, (pos / BLOCK + 1) * BLOCK);
				out.push_back({false, pos,
				               std::vector<uint8_t>(op.bytes.begin() + (long)(pos - op.offset),
				                                    op.bytes.begin() + (long)(piece_end - op.offset))});
				pos = piece_end;
			}
		}
		return out;
	}

	static std::vector<uint8_t> applyOps(std::vector<uint8_t> bytes, const std::vector<Op>& ops,
	                                     const std::vector<bool>& chosen)
	{
		for(size_t i = 0; i < ops.size(); ++i)
		{
			if(!chosen[i]) continue;
			const Op& op = ops[i];
			if(op.truncate)
				bytes.resize(op.offset);
			else
			{
				if(bytes.size() < op.offset + op.bytes.size()) bytes.resize(op.offset + op.bytes.size());
				std::memcpy(bytes.data() + op.offset, op.bytes.data(), op.bytes.size());
			}
		}
		return bytes;
	}
	static std::vector<uint8_t> applied(const Node& node, const std::vector<bool>& chosen)
	{
		return applyOps(node.synced, node.pending, chosen);
	}

	// Which of n unsynced blocks reached the disk: every choice for a few, else none, all, each
	// prefix and each single block (at most about 16 of each).
	static std::vector<std::vector<bool>> choicesOf(size_t n)
	{
		std::vector<std::vector<bool>> out;
		if(n <= 6)
		{
			for(uint32_t mask = 0; mask < (1u << n); ++mask)
			{
				std::vector<bool> c(n);
				for(size_t i = 0; i < n; ++i)
					c[i] = (mask >> i) & 1;
				out.push_back(c);
			}
			return out;
		}
		const size_t stride = std::max<size_t>(1, n / 16);
		out.push_back(std::vector<bool>(n, false));
		out.push_back(std::vector<bool>(n, true));
		for(size_t k = 1; k < n; k += stride)
		{
			std::vector<bool> prefix(n, false), single(n, false), all_but(n, true);
			for(size_t i = 0; i < k; ++i)
				prefix[i] = true;
			single[k] = true;
			all_but[k] = false;
			out.push_back(prefix);
			out.push_back(single);
			out.push_back(all_but);
		}
		return out;
	}

	void offerCutStates()
	{
		if(!on_cut) return;
		// The files whose unsynced writes may be there in part.
		std::map<int, std::vector<Op>> blocks;
		for(const auto& [path, node] : durable)
			if(!nodes[node].pending.empty()) blocks[node] = blocksOf(nodes[node].pending);

		auto stateWith = [&](int varied, const std::vector<bool>* choice, bool others_all)
		{
			DiskState s;
			for(const auto& [path, node] : durable)
			{
				const Node& n = nodes[node];
				if(node == varied)
					s[nameOf(path)] = applyOps(n.synced, blocks[node], *choice);
				else
					s[nameOf(path)] = applied(n, std::vector<bool>(n.pending.size(), others_all));
			}
			return s;
		};
		std::vector<DiskState> states;
		states.push_back(stateWith(-1, nullptr, false));
		states.push_back(stateWith(-1, nullptr, true));
		for(const auto& [node, ops] : blocks)
			for(const std::vector<bool>& choice : choicesOf(ops.size()))
				for(bool others_all : {false, true})
					states.push_back(stateWith(node, &choice, others_all));

		DatabaseFileCalls* self = DatabaseFiles::replacement_for_testing;
		DatabaseFiles::replacement_for_testing = nullptr;
		for(const DiskState& s : states)
		{
			XXH64_state_t* h = XXH64_createState();
			XXH64_reset(h, 0);
			for(const auto& [name, bytes] : s)
			{
				const uint64_t sizes[2] = {name.size(), bytes.size()};
				XXH64_update(h, sizes, sizeof(sizes));
				XXH64_update(h, name.data(), name.size());
				if(!bytes.empty()) XXH64_update(h, bytes.data(), bytes.size());
			}
			const uint64_t key = XXH64_digest(h);
			XXH64_freeState(h);
			if(states_offered.insert(key).second) on_cut(s);
		}
		DatabaseFiles::replacement_for_testing = self;
	}
};
