/*
 * Resolves a target number to one player or to all of them and hands the message to queueMessage.
 * The chat and event helpers build their message first and go through the reliable overload; a
 * target nobody holds is ignored silently.
 */
#include "server/outgoing.h"
#include "server/server.h"

namespace vyr {

void Server::sendTo(int target, unsigned char id, const ByteWriter& payload, bool reliable) {
    const Delivery delivery = reliable ? Delivery::Reliable : Delivery::Unreliable;
    if (target < 0) {
        for (auto& [pid, p] : players) queueMessage(*p, id, payload, delivery);
        return;
    }
    // The lookup wraps, so 65537 reaches player 1.
    if (Player* p = player(target)) queueMessage(*p, id, payload, delivery);
}

void Server::sendTo(int target, const OutMessage& message) {
    sendTo(target, message.id, message.payload, true);
}

void Server::sendChat(int target, const std::string& text) { sendTo(target, chatLineMessage(text)); }

void Server::sendClientEvent(int target, const std::string& eventName, const ByteWriter& args) {
    sendTo(target, clientEventMessage(eventName, args));
}

}  // namespace vyr
