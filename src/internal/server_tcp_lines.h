// server_tcp_lines: the stream endpoint's diagnostic lines, in one place for the two
// modules that write them: the endpoint (server_tcp) and the connection module, whose
// sends and accepts fail on the endpoint's own lines. Constants only.
#pragma once

#include "internal/diag.h"

namespace qf::tcp_lines {

constexpr const char* kModule = "server_tcp";

// All but kType are in the system-error form.
constexpr DiagLine kBind{31, "Impossible de bind la socket "};
constexpr DiagLine kListen{40, "Impossible d'ecouter "};
constexpr DiagLine kAccept{52, "Impossible d'accepter "};
constexpr DiagLine kReceive{66, "Impossible de récupèrer les données "};
constexpr DiagLine kSend{78, "Impossible d'envoyer les données "};
constexpr DiagLine kCreate{97, "Impossible de créer la socket "};
constexpr DiagLine kOption{109, "Impossible de modifier les options de la socket "};
constexpr DiagLine kType{130, "Type de la socket incorrect"};
constexpr DiagLine kCloseClient{137, "Impossible de fermer la socket "};

}  // namespace qf::tcp_lines
