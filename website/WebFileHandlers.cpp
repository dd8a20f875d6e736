/*
 * Turns request paths into lookup keys and answers with what is stored under them. Files held in
 * memory come back from the data store as references, a null one is answered with a 404, and the
 * rest go through sendWebDataFile, which picks the encoding. The disk variant skips the stored
 * files and reads from webclient_dir on each request. Generic pages are looked up the same way,
 * then handed to renderGenericPage.
 */
#include "website/WebFileHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "networking/web/ContentTypes.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/GenericPages.h"

namespace WebFileHandlers
{

namespace
{
constexpr std::string_view NO_SUCH_FILE = "No such file found or invalid filename";
} // namespace

void sendWebDataFile(web::ReplyChannel& reply, const web::ParsedRequest& request, const WebDataFile& file,
                     std::string_view cache_control)
{
	// Worked out from the file, not from the request, and passed on in all three branches. The raw
	// reply therefore varies by encoding too, and a cache does not give one client's copy to a
	// client that accepts another.
	const bool has_copies = !file.zstd_data.empty() || !file.deflate_data.empty();
	// An accepted encoding with an empty copy falls through: when both are accepted and only a
	// deflate copy is stored, the second branch answers.
	if(request.accepts_zstd && !file.zstd_data.empty())
		web::sendCompressedOKResponse(reply, file.zstd_data.data(), file.zstd_data.size(), file.content_type,
		                              cache_control, /*content_encoding=*/"zstd", has_copies);
	else if(request.accepts_deflate && !file.deflate_data.empty())
		web::sendCompressedOKResponse(reply, file.deflate_data.data(), file.deflate_data.size(), file.content_type,
		                              cache_control, /*content_encoding=*/"deflate", has_copies);
	else
		web::sendOKResponseWithCacheControl(reply, file.data.data(), file.data.size(), file.content_type, cache_control,
		                                    has_copies);
}

void servePublicFile(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	const WebDataFileRef file = context.data_store->getPublicFile(StringUtils::removePrefix(request.path, "/files/"));
	if(file.isNull())
	{
		web::sendNotFoundResponse(reply, NO_SUCH_FILE);
		return;
	}
	sendWebDataFile(reply, request, *file, "max-age=1209600"); // 14 days
}

void serveWebClientFileFromDisk(const RouteContext& context, const web::ParsedRequest& request,
                                web::ReplyChannel& reply)
{
	try
	{
		const std::string relative = StringUtils::removePrefix(request.path, "/webclient/");
		// The check comes before the name is joined to webclient_dir, so a rejected name is not
		// opened.
		if(!FileUtils::isSafeRelativePath(relative))
			throw quelm::Exception("request '" + request.path + "' is not safe.");
		std::string contents;
		// A failed read ends here with a 404. The outer handler instead logs and rethrows, and
		// writes no reply.
		try
		{
			FileUtils::readEntireFile(context.data_store->webclient_dir + "/" + relative, contents);
		}
		catch(FileUtils::FileUtilsExcep& e)
		{
			conPrint("Failed to load file: " + std::string(e.what()));
			web::sendNotFoundResponse(reply, "Failed to load file");
			return;
		}
		web::sendOKResponse(reply, contents.data(), contents.size(), web::contentTypeForExtension(relative));
	}
	catch(quelm::Exception& e)
	{
		conPrint("Error while handling request with path '" + request.path + "': " + std::string(e.what()));
		throw quelm::Exception(e.what());
	}
}

void serveWebClientFile(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	std::string key;
	// Holds for every key except the page itself, whose branch below replaces it with max-age=0.
	std::string_view cache_control = "max-age=1000000000, immutable";
	if(request.path == "/webclient")
	{
		key = "webclient.html";
		cache_control = "max-age=0";
	}
	else if(request.path == "/gui_client.data")
		key = "gui_client.data";
	else
		key = StringUtils::removePrefix(request.path, "/webclient/");

	const WebDataFileRef file = context.data_store->getWebClientFile(key);
	if(file.isNull())
	{
		web::sendNotFoundResponse(reply, NO_SUCH_FILE);
		return;
	}
	sendWebDataFile(reply, request, *file, cache_control);
}

void serveGenericPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	const GenericPageRef page = context.data_store->getGenericPage(request.path);
	if(page.isNull())
	{
		web::sendNotFoundResponse(reply, "Unknown page");
		return;
	}
	// world_state must be non-null once a page is found, so a site without one must load no
	// generic pages.
	renderGenericPage(*context.world_state, *context.data_store, *page, request, reply);
}

} // namespace WebFileHandlers
