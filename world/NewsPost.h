// A news article of the web site.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <cstdint>
#include <string>

class InStream;
class OutStream;

inline constexpr size_t NEWS_POST_MAX_STRING_LENGTH = 100000;

// States shared by news posts and events.
enum PostState : uint32_t
{
	PostState_Draft = 0,
	PostState_Published = 1,
	PostState_Deleted = 2
};

// "Draft", "Published", "Deleted", or "[Unknown]" for any other value.
std::string postStateToString(uint32_t state);

class NewsPost : public ThreadSafeRefCounted
{
public:
	NewsPost();

	uint64_t id;
	UserID creator_id;
	TimeStamp created_time;
	TimeStamp last_modified_time;
	std::string title;
	std::string content; // HTML
	std::string thumbnail_url;
	uint32_t state;           // a PostState
	DatabaseKey database_key; // not stored
};

using NewsPostRef = RefCountedPtr<NewsPost>;

// Stored form, version 1. Every version reads as version 1; a state above 2 throws "Invalid state".
void readNewsPostFromStream(InStream& stream, NewsPost& post);
void writeNewsPostToStream(const NewsPost& post, OutStream& stream);
