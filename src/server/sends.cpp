#include "net/fragment.h"
#include "server/server.h"

namespace vyr {

void Server::sendTo(int target, unsigned char id, const ByteWriter& payload, bool reliable) {
    auto deliver = [&](Player& p) {
        if (reliable) {
            sendLarge(id, payload, [&](unsigned char mid, const ByteWriter& bytes) {
                p.conn.send(mid, bytes, true);
            });
        } else {
            p.conn.send(id, payload, false);
        }
    };
    if (target < 0) {
        for (auto& [pid, p] : players) deliver(*p);
        return;
    }
    if (Player* p = player(target)) deliver(*p);
}

void Server::sendChat(int target, const std::string& text) {
    ByteWriter w;
    w.str(text);
    sendTo(target, MsgId::ChatLine, w, true);
}

void Server::sendClientEvent(int target, const std::string& eventName, const ByteWriter& args) {
    ByteWriter w;
    w.str(eventName);
    w.raw(args.data(), args.size());
    sendTo(target, MsgId::ClientEvent, w, true);
}

}  // namespace vyr
