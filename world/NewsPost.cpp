/*
 * Stores news posts as a version number followed by the fields in a fixed order, and names their
 * states. Reader and writer must change together, because no size is stored by which a reader
 * could skip unknown fields. The database key is left out of the record.
 */
#include "world/NewsPost.h"

#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"

namespace
{
constexpr uint32_t NEWS_POST_SERIALISATION_VERSION = 1;
}

std::string postStateToString(uint32_t state)
{
	switch(state)
	{
	case PostState_Draft:
		return "Draft";
	case PostState_Published:
		return "Published";
	case PostState_Deleted:
		return "Deleted";
	default:
		return "[Unknown]";
	}
}

// A new post is a draft without a creator, and its key marks it as never saved.
NewsPost::NewsPost()
    : id(0), creator_id(INVALID_USER_ID), created_time(0), last_modified_time(0), state(PostState_Draft),
      database_key(NOT_SAVED_DATABASE_KEY)
{
}

void readNewsPostFromStream(InStream& stream, NewsPost& post)
{
	// Only one layout has ever existed, so the version is not checked.
	stream.readUInt32();
	post.id = stream.readUInt64();
	stream.readData(&post.creator_id, sizeof(post.creator_id));
	post.created_time.readFromStream(stream);
	post.last_modified_time.readFromStream(stream);
	post.title = stream.readLengthPrefixedString(NEWS_POST_MAX_STRING_LENGTH);
	post.content = stream.readLengthPrefixedString(NEWS_POST_MAX_STRING_LENGTH);
	post.thumbnail_url = stream.readLengthPrefixedString(NEWS_POST_MAX_STRING_LENGTH);
	const uint32_t state = stream.readUInt32();
	// The value is unsigned, so one upper bound suffices: 0 to 2 pass, 3 throws. By then the other
	// fields of post are already overwritten.
	if(state > PostState_Deleted) throw quelm::Exception("Invalid state");
	post.state = state;
}

void writeNewsPostToStream(const NewsPost& post, OutStream& stream)
{
	stream.writeUInt32(NEWS_POST_SERIALISATION_VERSION);
	stream.writeUInt64(post.id);
	stream.writeData(&post.creator_id, sizeof(post.creator_id));
	post.created_time.writeToStream(stream);
	post.last_modified_time.writeToStream(stream);
	stream.writeLengthPrefixedString(post.title);
	stream.writeLengthPrefixedString(post.content);
	stream.writeLengthPrefixedString(post.thumbnail_url);
	stream.writeUInt32(post.state);
}
