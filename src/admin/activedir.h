// The directory groups feeding the own user registry: the group paths, GUID forms and error
// texts, and DirectoryClient, which reads a group's members from an LDAP directory.
#pragma once

#include <QList>
#include <QString>

// The text without "{", "}" and "-", in lower case.
QString NormalizeGuid(const QString &text);
// The normalized GUID with the bytes of its first three groups reversed; empty unless the
// normalized text has 32 characters. Applied twice it gives the normalized text back.
QString GuidToOctetHex(const QString &text);
// "DC=" parts of a dotted domain name.
QString DomainToDn(const QString &domain);
// One attribute value of a distinguished name with its special characters escaped (RFC 4514).
QString EscapeDnValue(const QString &value);
// One value of an LDAP search filter with its special characters escaped (RFC 4515).
QString EscapeFilterValue(const QString &value);
// The text form "S-1-5-21-…" of a binary security identifier; empty for bytes that are none.
QString SidBytesToString(const QByteArray &bytes);
// "LDAP://[server/]<GUID=...>"; empty for a GUID GuidToOctetHex rejects.
QString GuidBindPath(const QString &guid, const QString &server);
// The group's path: by GUID when it has a usable one, else its distinguished name built from
// the "/"-separated name (CN parts), container (OU parts) and the domain.
QString BuildGroupPath(const QString &domain, const QString &guid, const QString &container,
                       const QString &name);
// "ActiveDirectory <what> Ошибка:<code>", the code as an unsigned 32-bit number.
QString AdsErrorText(const QString &what, int code);

// One member of a group as the directory holds it. A user is either a directory account
// (objectClass user or person with sAMAccountName: GUID from objectGUID, SID from objectSid,
// principal name userPrincipalName or sAMAccountName@domain) or a POSIX account (objectClass
// posixAccount: GUID from entryUUID, principal name uid@domain, SID "S-1-22-1-" + uidNumber).
// Groups, devices and computers' accounts (objectClass computer, or an account name ending in
// "$") are no users.
struct DirectoryMember {
    QString dn;
    bool isUser = false;
    QString guid; // text form, normalized
    QString principalName;
    QString sid; // empty when the entry has none
};

// A connection to the directory of one domain: the server of the LDAP client configuration
// (ldap.conf, LDAPURI), else ldap://<domain>; anonymous unless that configuration names a SASL
// mechanism. Nothing is kept between calls.
class DirectoryClient {
public:
    explicit DirectoryClient(const QString &domain);
    ~DirectoryClient();
    DirectoryClient(const DirectoryClient &) = delete;
    DirectoryClient &operator=(const DirectoryClient &) = delete;

    // Binds the group the path names and reads its members. 0, or the LDAP result code with
    // failedStep naming the step that failed.
    int readGroup(const QString &path, QString &groupGuid, QList<DirectoryMember> &members,
                  QString &failedStep);

    // Finds the user account of a login under the domain: by sAMAccountName or uid equal to
    // the name, or by userPrincipalName equal to the principal when one is given. 0 with the
    // account (a user with a SID), LDAP_NO_SUCH_OBJECT when there is none, else the LDAP
    // result code.
    int findAccount(const QString &name, const QString &principal, DirectoryMember &account);

    // The server this client talks to.
    QString serverUri() const { return uri_; }

private:
    int connect();
    int readMember(const QString &dn, DirectoryMember &member);

    QString domain_;
    QString uri_;
    void *ld_ = nullptr;
};
