// `hubdev pull URL`: pulls an RTSP stream, prints its medias and counts its
// packets; optionally re-serves it on a local RTSP server.
#pragma once

namespace brisol::hubdev {

int RunPull(int argc, char** argv);

}  // namespace brisol::hubdev
