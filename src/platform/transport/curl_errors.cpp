/*
 * Collapses libcurl's transfer results into a smaller set of error numbers with one stateless
 * switch. Several results share a number, so the CURLcode cannot be recovered from it; a caller
 * that wants the detail has to keep both.
 */
#include "platform/transport/curl_errors.h"

#include "net/inet.h"

namespace vellumtide {

std::uint32_t InetErrorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kInetErrorUnrecognizedScheme;
    case CURLE_URL_MALFORMAT:
      return kInetErrorInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return kInetErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kInetErrorCannotConnect;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return kInetErrorInvalidServerResponse;
    // A body that ends early counts as an aborted connection, as does a failed send, while a
    // failed receive is reported as a reset.
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
      return kInetErrorConnectionAborted;
    case CURLE_RECV_ERROR:
      return kInetErrorConnectionReset;
    case CURLE_OUT_OF_MEMORY:
      return kInetErrorNotEnoughMemory;
    case CURLE_OPERATION_TIMEDOUT:
      return kInetErrorTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return kInetErrorOperationCancelled;
    case CURLE_TOO_MANY_REDIRECTS:
      return kInetErrorRedirectFailed;
    // A CA file that cannot be used gets the same number as a certificate that fails verification;
    // a failed TLS handshake has its own.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return kInetErrorInvalidCa;
    case CURLE_SSL_CONNECT_ERROR:
      return kInetErrorSecureChannel;
    case CURLE_BAD_CONTENT_ENCODING:
      return kInetErrorDecodingFailed;
    default:
      return kInetErrorInternal;
  }
}

}  // namespace vellumtide
