// endpoint: the endpoint status code with its messages. The steps both transports
// share are endpoint_core's.
#include "endpoint.h"

namespace qf {

thread_local constinit int serrno = SERR_OK;

const char* const serrlib[SERR_COUNT] = {
    "Reussite",
    "Erreur lors de la creation de la socket",
    "Erreur lors du bind de la socket",
    "Erreur lors l'acceptation d'une connexion TCP",
    "Erreur lors de la reception des données",
    "Erreur lors de l'envoi des données",
    "Erreur lors de la fermeture de la socket",
    "Erreur mauvais type de socket",
};

}  // namespace qf
