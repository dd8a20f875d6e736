/*
 * Shows news posts and lets their creator change them. The GET pages build their HTML in a string
 * under the world-state mutex and send it once the lock is gone; an exception on the way replaces
 * the whole string with an error text. The two actions run inside WebActions::run, look the post
 * up, check the creator and change the post under one lock, then redirect to the post's page.
 * Deleting is a change of state, so what each visitor sees depends on the state and on whether the
 * visitor is the creator.
 */
#include "website/NewsHandlers.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "website/WebActions.h"
#include "world/WorldStateStore.h"

#include <iterator>

namespace NewsHandlers
{

namespace
{

constexpr int64_t POSTS_PER_PAGE = 5;

// Shared by the list and the single-post page, so a change here alters both. The content is
// inserted as HTML without escaping.
std::string postBody(const NewsPost& post)
{
	return "<div class=\"news-post-timestamp\">" + post.created_time.toReadableDateLocal() + "</div>" +
	       "<div class=\"news-post-content\">\n" + post.content + "</div>\n";
}

// Accepts a null user and answers false, so the result of findLoggedInUser can be passed straight
// in. It compares ids alone: an administrator who did not create the post gets no special
// treatment.
bool isCreator(const User* user, const NewsPost& post)
{
	return user && user->id == post.creator_id;
}

// Returns a pointer into the store, so callers keep the mutex held for as long as they use it. The
// sign is checked before the cast because -1 would otherwise become the largest 64-bit key.
NewsPost* findPost(WorldStateStore& world_state, int post_id)
{
	// The posted id is a signed int: a negative one names no post.
	if(post_id < 0) return nullptr;
	const auto it = world_state.news_posts.find((uint64_t)post_id);
	return it == world_state.news_posts.end() ? nullptr : it->second.ptr();
}

} // namespace

void renderNewsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	try
	{
		WorldStateLock lock(world_state.mutex);
		page = pageHeader(world_state, request, "Latest news", "");
		// 64 bits: start plus or minus a page must not overflow.
		const int64_t start = request.isURLParamPresent("start") ? request.getURLIntParam("start") : 0;
		page += "<div class=\"main\">   \n";

		auto it = world_state.news_posts.rbegin();
		// The walk also stops at the end of the map, so a start far beyond the last post gives a
		// page without posts instead of running off the end.
		for(int64_t i = 0; i < start && it != world_state.news_posts.rend(); ++i)
			++it;
		int64_t num_written = 0;
		for(; it != world_state.news_posts.rend() && num_written < POSTS_PER_PAGE; ++it)
		{
			const NewsPost& post = *it->second;
			// A post that is not published is not counted towards the page, so the loop goes on to
			// older posts until five are written or none are left.
			if(post.state != PostState_Published) continue;
			page += "<h2><a href=\"/news_post/" + StringUtils::formatUInt64(post.id) + "\">" + post.title + "</a></h2>";
			page += postBody(post);
			page += "<br/>\n";
			++num_written;
		}

		// The lower bound keeps the link from going negative: from start 3 the newer page is 0,
		// not -2.
		if(start > 0)
			page += "<a href=\"/news?start=" + StringUtils::formatInt64(std::max<int64_t>(0, start - POSTS_PER_PAGE)) +
			        "\">&lt; Newer posts</a>\n";
		// The size is made signed before the subtraction, since an unsigned one would wrap when
		// few posts remain. With 12 posts, start 5 gives 12 - 10 = 2 and a link to start 10; there
		// 12 - 15 = -3 gives no link.
		if((int64_t)world_state.news_posts.size() - (start + POSTS_PER_PAGE) > 0)
		{
			// The bar separates two links, so it is written only when the newer link stands before
			// it.
			if(start > 0) page += " | ";
			page += "<a href=\"/news?start=" + StringUtils::formatInt64(start + POSTS_PER_PAGE) +
			        "\">Older posts &gt;</a>  \n";
		}
		page += "</div>   \n";
		page += pageFooter();
	}
	catch(quelm::Exception& e)
	{
		// Assignment, not appending: whatever was built before the exception is thrown away and
		// the visitor sees the message alone.
		page = "Error: " + std::string(e.what());
	}
	web::sendHTMLResponse(reply, page);
}

// A published post is shown to everyone, an unpublished one only to its creator, and other
// visitors are told there is no such post. An id missing from the map is a different case and ends
// in the error text.
void renderNewsPostPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	try
	{
		Parser parser(request.path);
		if(!parser.matchString("/news_post/")) throw quelm::Exception("Failed to parse /news_post/");
		uint32_t id = 0;
		if(!parser.readUInt32(id)) throw quelm::Exception("Failed to parse post id");

		WorldStateLock lock(world_state.mutex);
		const auto found = world_state.news_posts.find(id);
		if(found == world_state.news_posts.end()) throw quelm::Exception("Couldn't find news post");
		const NewsPost& post = *found->second;
		const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		// Worked out once because it decides two things: whether an unpublished post may be seen
		// and whether the edit link is written.
		const bool creator = isCreator(user, post);

		if(post.state == PostState_Published)
		{
			page = pageHeader(world_state, request, post.title, "");
			page += "<div class=\"main\">   \n";
			if(user) page += webMessageDivision(world_state.takeUserWebMessage(user->id));
			page += postBody(post);
			page += "<a href=\"/news\">See all news</a> &gt;\n";
		}
		else if(creator)
		{
			// Drafts and deleted posts both land here. The state is printed so that the creator
			// can tell the post is not public.
			page = pageHeader(world_state, request, post.title, "");
			page += "<div class=\"main\">   \n";
			page += "<b>State: " + postStateToString(post.state) + "</b>\n";
			page += postBody(post);
		}
		else
		{
			page = pageHeader(world_state, request, "Post not found", "");
			page += "<div class=\"main\">   \n";
			page += "No such post found.\n";
		}
		// Runs after all three branches, but a creator cannot reach the "not found" one, so the
		// link never gives away a hidden post.
		if(creator)
			page += "<div><a href=\"/edit_news_post?post_id=" + StringUtils::formatUInt64(post.id) +
			        "\">Edit post</a></div>\n";
		page += "</div>   \n";
		page += pageFooter();
	}
	catch(quelm::Exception& e)
	{
		page = "Error: " + std::string(e.what());
	}
	web::sendHTMLResponse(reply, page);
}

void renderEditNewsPostPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	try
	{
		const int post_id = request.getURLIntParam("post_id");
		WorldStateLock lock(world_state.mutex);
		page = pageHeader(world_state, request, "Edit news post", "");
		page += "<div class=\"main\">   \n";
		// An unknown or negative id skips the form and leaves an empty page body, while a post of
		// another creator ends in an exception.
		if(const NewsPost* post = findPost(world_state, post_id))
		{
			if(!isCreator(LoginHandlers::findLoggedInUser(world_state, request), *post))
				throw quelm::Exception("Access forbidden");
			page += "<form action=\"/edit_news_post_post\" method=\"post\" id=\"usrform\">";
			page += "<input type=\"hidden\" name=\"post_id\" value=\"" + StringUtils::formatInt32(post_id) + "\"><br>";
			// The fields are escaped here although the public pages show the same text raw. The
			// editor has to see the HTML source, and an unescaped "</textarea>" in the text would
			// close the field early.
			page += "Title: <textarea rows=\"1\" cols=\"80\" name=\"title\" form=\"usrform\">" +
			        web::htmlEscape(post->title) + "</textarea><br>";
			page += "Content: <textarea rows=\"30\" cols=\"80\" name=\"content\" form=\"usrform\">" +
			        web::htmlEscape(post->content) + "</textarea><br>";
			page += "Thumbnail URL: <textarea rows=\"1\" cols=\"80\" name=\"thumbnail-url\" form=\"usrform\">" +
			        web::htmlEscape(post->thumbnail_url) + "</textarea><br>";
			// The value must stay "checked", because the handler of this form publishes on exactly
			// that word.
			page += "Published: <input type=\"checkbox\" name=\"published\" value=\"checked\" ";
			if(post->state == PostState_Published) page += "checked";
			page += "><br/>\n";
			page += "<input type=\"submit\" value=\"Update news post\">";
			page += "</form>";
		}
		page += "</div>   \n";
		page += pageFooter();
	}
	catch(quelm::Exception& e)
	{
		page = "Error: " + std::string(e.what());
	}
	web::sendHTMLResponse(reply, page);
}

void handleEditNewsPostPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WebActions::run("handleEditNewsPostPost", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                // Comes before the form is read and before any change, so in read-only
		                // mode nothing in the store is touched.
		                WebActions::refuseInReadOnlyMode(world_state);
		                const int post_id = request.getPostIntField("post_id");
		                const std::string title = request.getPostField("title").str();
		                const std::string content = request.getPostField("content").str();
		                const std::string thumbnail_url = request.getPostField("thumbnail-url").str();
		                // Browsers leave an unticked box out of the form data. Any value other
		                // than "checked" makes the post a draft.
		                const bool published = request.getPostField("published").str() == "checked";
		                // The stored post holds no longer text: refuse before anything changes.
		                for(const std::string* text : {&title, &content, &thumbnail_url})
			                if(text->size() > NEWS_POST_MAX_STRING_LENGTH)
				                throw quelm::Exception("News post text is too long, must be at most 100000 bytes.");
		                {
			                WorldStateLock lock(world_state.mutex);
			                NewsPost* post = findPost(world_state, post_id);
			                const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			                // With no such post, or for a visitor who is not its creator, nothing
			                // is changed and no error is raised; the redirect below is the same in
			                // both cases.
			                if(post && isCreator(user, *post))
			                {
				                post->title = title;
				                post->content = content;
				                post->thumbnail_url = thumbnail_url;
				                post->last_modified_time = TimeStamp::now();
				                post->state = published ? PostState_Published : PostState_Draft;
				                // Queues the post for saving. Without this the new text would be
				                // changed in memory but not marked for the database.
				                world_state.addNewsPostAsDBDirty(NewsPostRef(post));
				                world_state.setUserWebMessage(user->id, "Updated news post contents.");
			                }
		                }
		                // Sent after the lock's block has ended. The browser then loads the post
		                // with a GET, so reloading that page does not submit the form again.
		                web::sendRedirect(reply, "/news_post/" + StringUtils::formatInt32(post_id));
	                });
}

void handleDeleteNewsPostPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WebActions::run("handleDeleteNewsPostPost", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                WebActions::refuseInReadOnlyMode(world_state);
		                const int post_id = request.getPostIntField("post_id");
		                {
			                WorldStateLock lock(world_state.mutex);
			                NewsPost* post = findPost(world_state, post_id);
			                const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			                if(post && isCreator(user, *post))
			                {
				                world_state.setUserWebMessage(user->id, "Deleted post.");
				                // The post stays in the map with a new state. The lists skip it
				                // from now on, and its creator can still open it by its id.
				                post->state = PostState_Deleted;
				                world_state.addNewsPostAsDBDirty(NewsPostRef(post));
			                }
		                }
		                web::sendRedirect(reply, "/news_post/" + StringUtils::formatInt32(post_id));
	                });
}

} // namespace NewsHandlers
