// The program's own URI scheme: every request of the page is answered from
// the embedded table.
#include "morvex/shell/assets.h"
#include "shell_state.h"

namespace morvex_shell {
namespace {

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  AssetAnswer a = serve_asset(shell->context.page, shell->context.policy,
                              webkit_uri_scheme_request_get_uri(request));
  // The stream may be read after this function returns, so the body moves to the heap without
  // copying its bytes. The vector is deleted when the last reference to the GBytes goes.
  auto* body = new std::vector<std::uint8_t>(std::move(a.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  gsize length = g_bytes_get_size(bytes);
  // The stream holds its own reference, so the bytes stay alive; the length had to be read first.
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  // Any status other than 200 carries the internal error phrase.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status),
                                        a.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header call needs a terminated C string, which a string view does not promise, hence the
  // temporary.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  // Sent only when the asset's answer carries a policy.
  if (a.policy) soup_message_headers_append(headers, "Content-Security-Policy", a.policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// Must run before the first page load, and the shell must outlive the web context, which keeps its
// raw pointer.
void install_scheme(Shell& shell, WebKitWebContext* web) {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), answer_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Makes WebKit treat pages of this scheme as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Lets cross-origin requests to the scheme take part in CORS checks.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace morvex_shell
