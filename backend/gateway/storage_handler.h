#pragma once

#include <QString>
#include <QStringList>

#include "backend/gateway/gateway_reply.h"

class PgConnection;
class RequestTransaction;
struct Caller;
struct GatewayRequest;
struct GatewaySettings;

// /storage/v1: object upload, download (by token, public, signed), signed addresses, copy, move, remove,
// list and bucket reads. Object rows are read and written as the caller, so row-level security decides;
// the bytes live in the data folder under each object's id, never under a name from a request.
class StorageHandler {
public:
    explicit StorageHandler(const GatewaySettings& settings) : settings_(settings) {}

    GatewayReply handle(const GatewayRequest& request, PgConnection& conn);

    // Where an object's bytes are kept.
    QString filePath(const QString& objectId) const;
    // The folder for the body of a request that uploads an object, written there as it arrives (on
    // the store's own disk, so it can take the object's place); empty for every other request.
    QString uploadFolder(const QByteArray& method, const QByteArray& rawPath) const;
    // Deletes from disk the bytes of objects whose rows are gone (queued by the schema).
    void dropDeletedFiles(PgConnection& conn);
    // Deletes the bytes of objects whose removal has committed, and their queue entries.
    void dropFiles(PgConnection& conn, const QStringList& objectIds) const;

private:
    struct Target;
    void forgetDeletedFiles(PgConnection& conn, const QStringList& objectIds) const;
    GatewayReply upload(const GatewayRequest& r, PgConnection& conn, const Caller& caller, const Target& t,
                        bool upsert);
    GatewayReply readObject(const GatewayRequest& r, RequestTransaction& tx, const Target& t, bool infoOnly);
    GatewayReply download(const GatewayRequest& r, PgConnection& conn, const Caller& caller, const Target& t,
                          bool infoOnly);
    GatewayReply sign(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                      const QString& bucket, const QString& name);
    GatewayReply signedDownload(const GatewayRequest& r, PgConnection& conn, const QString& bucket,
                                const QString& name);
    GatewayReply signUpload(PgConnection& conn, const Caller& caller, const QString& bucket,
                            const QString& name, bool upsert);
    GatewayReply remove(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                        const QString& bucket);
    GatewayReply copyOrMove(const GatewayRequest& r, PgConnection& conn, const Caller& caller, bool move);
    GatewayReply list(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                      const QString& bucket);
    GatewayReply buckets(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                         const QString& id);
    GatewayReply objectReply(const GatewayRequest& r, const QString& objectId, const QByteArray& metadataJson,
                             const QString& name, bool infoOnly, const QByteArray& infoJson);

    const GatewaySettings& settings_;
};
