// Posting of a document: the accounts from the step's schemes, the request to the posting
// engine or the FrnAbs posting record, the initialisation macro, the posting and its DOCLNK row.
#include "steplist.h"

#include "core/core.h"
#include "db/packages.h"
#include "db/query.h"
#include "kav_abi.h"
#include "ledgmorn_abi.h"

#include <QLocale>
#include <cstring>

namespace {

// One side of the posting.
struct Side {
    // Stays empty when the scheme code is outside 1 to 5, because sideByScheme accepts such codes
    // without filling the side.
    QString account;
    // Zero stands for an id that is not given. PostDocument replaces a zero currency by the
    // document's own, and a zero id that reaches the document after the posting is written back as
    // null.
    int corr = 0, scheme = 0, accKind = 0, currency = 0;
};

// A null column and a value that cannot be read as a number both come out as 0, which the code
// below takes as "no id".
int intOf(const QVariant &v) {
    return v.isNull() ? 0 : v.toInt();
}

// Replaces the comment in StepResult and logs it. The error id is looked up in the database first,
// so if code 1101 is unknown there, the line from ErrorIdByCode precedes this one in the log.
void fail(const QString &comment) {
    StepResult.Error = ErrorIdByCode(1101);
    StepResult.Comment = comment;
    LogMessage(comment);
}

// The side by its scheme code; false when codes 1 and 2 find no account.
bool sideByScheme(int schemeCode, int accountKind, const PostingDocument &d, Side &side) {
    auto field = [&](const char *name) {
        return d.get(QStringLiteral("PAYM8") + QLatin1String(name));
    };
    switch (schemeCode) {
    case 1:
    case 2: {
        // The suffix picks one of two parallel groups of fields: code 1 reads PAYM8ID_NKSINPUT,
        // PAYM8ID_NKORRINPUT and PAYM8ID_SFIINPUT, code 2 the same names ending in OUTPUT.
        const char *suffix = schemeCode == 1 ? "INPUT" : "OUTPUT";
        // The joined name is a temporary that lives to the end of the full expression, long enough
        // for the lambda to build its QString from the pointer.
        side.scheme = intOf(field((QByteArray("ID_NKS") + suffix).constData()));
        side.corr = intOf(field((QByteArray("ID_NKORR") + suffix).constData()));
        side.accKind = accountKind;
        side.currency = intOf(field((QByteArray("ID_SFI") + suffix).constData()));
        // The account is looked up by scheme and account kind, not read from the document. On a
        // miss the lookup has already logged the precise reason before the caller puts its own
        // general comment into StepResult.
        side.account = CorrAccountByScheme(side.scheme, accountKind);
        return !side.account.isEmpty();
    }
    // Reads the same five fields that PostDocument fills from PostingContext after a successful
    // posting, so a later posting can reuse the account of an earlier one. The accountKind
    // argument plays no part, as the kind comes from the document.
    case 3:
        side.account = field("ACCCURRAMOUNT").toString();
        side.corr = intOf(field("ID_NKORRCURRAMOUNT"));
        side.scheme = intOf(field("ID_NKSCURRAMOUNT"));
        side.accKind = intOf(field("ID_SACCCURRAMOUNT"));
        side.currency = intOf(field("ID_SFICURRAMOUNT"));
        return true;
    // Codes 4 and 5 mirror each other and turn round with d.dc, as the sides do in PostDocument.
    // Take debit code 4 and credit code 5: with d.dc set, debit gets the receiver and credit the
    // payer, and the exchange then puts credit first; without it, debit is the payer and stays
    // first. The payer's account leads either way. The ids and the currency stay 0.
    case 4:
        side.account = field(d.dc ? "RECEIVERACCOUNT" : "PAYERACCOUNT").toString();
        return true;
    case 5:
        side.account = field(d.dc ? "PAYERACCOUNT" : "RECEIVERACCOUNT").toString();
        return true;
    default:
        return true;
    }
}

// A missing date becomes 0, which PostDocument words as a deferred posting in the engine's log
// line. A QDateTime loses its time of day here.
quint32 packedField(const PostingDocument &d, const char *name) {
    const QVariant v = d.get(QStringLiteral("PAYM8") + QLatin1String(name));
    if (v.isNull())
        return 0;
    return DateToPacked(v.typeId() == QMetaType::QDateTime ? v.toDateTime().date() : v.toDate());
}

// Cuts the text to size - 1 bytes, and the zero fill supplies the terminator and clears the tail:
// "12345" into a field of 4 gives "123" and a zero byte. The size must be at least 1, since size -
// 1 would wrap round for 0.
void copyText(char *target, size_t size, const QByteArray &text) {
    std::memset(target, 0, size);
    std::memcpy(target, text.constData(), std::min<size_t>(size - 1, size_t(text.size())));
}

QString shortDate(quint32 packed) {
    return QLocale::system().toString(PackedToDate(packed), QLocale::ShortFormat);
}

} // namespace

// Returns 0 when the package gives null, after logging the code, so callers get a number in both
// cases.
int ErrorIdByCode(int code) {
    const QVariant id =
        db::Packages::call(DM->OSMain, QStringLiteral("QVT_COMMON.GET_ERRORID_BY_CODE"),
                           {{QStringLiteral("P_CODE"), code}})
            .result;
    if (id.isNull()) {
        LogMessage(QStringLiteral("Не найдена ошибка с кодом ") + QString::number(code));
        return 0;
    }
    return id.toInt();
}

// Returns an empty string when the scheme has no account of this kind, with StepResult already
// filled in and logged. If several rows match, the first one fetched is used.
QString CorrAccountByScheme(int schemeId, int accountKindId) {
    db::Session &s = DM->OSMain;
    db::Query q(s, QStringLiteral("select t.ACCNUM from %1.NKSA t where t.ID_NKS = :ID_NKS and "
                                  "t.ID_SACC = :ID_SACC")
                       .arg(s.schema()));
    q.bind(QStringLiteral("ID_NKS"), schemeId);
    q.bind(QStringLiteral("ID_SACC"), accountKindId);
    q.execute();
    if (q.next())
        return q.field(0).toString();
    StepResult.Error = ErrorIdByCode(1101);
    // This second query exists to word the message. It reuses the query object with new text, so
    // both parameters are bound again. The currency and correspondent come from the scheme's own
    // row, the account kind from the id passed in.
    q.setSql(QStringLiteral("select ks.CODE as KSCODE, fi.CODE as FICODE, korr.CODE as KORRCODE, "
                            "sacc.TEXT from %1.NKS ks, %1.SFI fi, %1.NKORR korr, %1.SACC sacc "
                            "where ks.ID_NKS = :ID_NKS and fi.ID_SFI = ks.ID_SFI and "
                            "korr.ID_NKORR = ks.ID_NKORR and sacc.ID_SACC = :ID_SACC")
                 .arg(s.schema()));
    q.bind(QStringLiteral("ID_NKS"), schemeId);
    q.bind(QStringLiteral("ID_SACC"), accountKindId);
    q.execute();
    if (q.next())
        StepResult.Comment = QStringLiteral("У корреспондента ") + q.field(2).toString() +
                             QStringLiteral(" в схеме расчетов ") + q.field(0).toString() +
                             QStringLiteral(" в валюте <") + q.field(1).toString() +
                             QStringLiteral("> нет счета типа ") + q.field(3).toString();
    else
        StepResult.Comment =
            QStringLiteral("Не найдена корсхема с идентификатором ") + QString::number(schemeId);
    LogMessage(StepResult.Comment);
    return {};
}

// An empty result means that the currency was not found and that fail has already recorded it. An
// id of 0, left when neither the side nor the document names a currency, is looked up like any
// other.
QString CurrencyCode(int currencyId) {
    db::Session &s = DM->OSMain;
    db::Query q(
        s, QStringLiteral("select t.CODE from %1.SFI t where t.ID_SFI = :ID_SFI").arg(s.schema()));
    q.bind(QStringLiteral("ID_SFI"), currencyId);
    q.execute();
    if (q.next())
        return q.field(0).toString();
    fail(QStringLiteral("Не найдена валюта с идентификатором ") + QString::number(currencyId));
    return {};
}

// Returns true both for a completed posting and for one ignored as pointless, and false when an
// account, a currency, the macro, the posting itself or the DOCLNK insert fails. A posting module
// that is not loaded raises AppError instead. No commit is made here.
bool PostDocument(const StepRec &step, PostingDocument &d) {
    // Default parameters for a step without prmProv. Being static, the object outlives the
    // reference bound to it on the next line.
    static const prmProv none;
    const prmProv &p = step.param<prmProv>() ? *step.param<prmProv>() : none;
    LogMessage(QStringLiteral("Проводка документа ") + QString::number(d.nodeId) +
               QStringLiteral(" / ") + QString::number(d.nodePaymentId));
    // With d.isInf the amount starts at zero, so in the FrnAbs branch the zero check further down
    // drops the posting unless the macro has put an amount into the record.
    double amount = d.get(QStringLiteral("PAYM8AMOUNT")).toDouble();
    if (d.isInf)
        amount = 0;
    Side debit, credit;
    if (!sideByScheme(p.DtAccSchCode, p.Id_sAcc_Dt, d, debit)) {
        fail(QStringLiteral("Не задан счет по дебету"));
        return false;
    }
    if (!sideByScheme(p.CtAccSchCode, p.Id_sAcc_Ct, d, credit)) {
        fail(QStringLiteral("Не задан счет по кредиту"));
        return false;
    }
    // Codes 4, 5 and unlisted ones leave the side's currency at 0, as does a null field under
    // codes 1 to 3. With debit code 1 and PAYM8ID_SFIINPUT equal to 5, and credit code 4, debit
    // keeps 5 and credit takes the document's currency.
    const int documentCurrency = intOf(d.get(QStringLiteral("PAYM8ID_SFI")));
    if (debit.currency == 0)
        debit.currency = documentCurrency;
    if (credit.currency == 0)
        credit.currency = documentCurrency;
    const QString debitCode = CurrencyCode(debit.currency);
    // Equal ids share one lookup, so a missing currency common to both sides is searched for and
    // reported by CurrencyCode once.
    const QString creditCode =
        credit.currency == debit.currency ? debitCode : CurrencyCode(credit.currency);
    if (debitCode.isEmpty() || creditCode.isEmpty()) {
        fail(QStringLiteral("Не задан валюта по дебету или кредиту"));
        return false;
    }

    // PostingContext takes the credit side whatever d.dc says. The code after the macro reads
    // these values from here again and not from the local side, so a change made to them while the
    // macro runs reaches the engine's posting date, the document's fields and the log.
    PostingContext.AccCurrAmount = credit.account;
    PostingContext.CorrId = credit.corr;
    PostingContext.SchemeId = credit.scheme;
    PostingContext.AccKindId = credit.accKind;
    PostingContext.CurrencyId = credit.currency;
    PostingContext.PostingDate = packedField(d, "VALUEDATE");
    // Working record of the Ledgmorn engine. With FrnAbs it stays zero-filled, yet it is still the
    // record handed to the macro.
    std::vector<char> buffer(LEDGMORN_POSTING_BUFFER_SIZE, 0);

    // DC exchanges the sides in the request and the record; the currency at the request's and
    // the single layout's currency field stays the debit side's.
    const Side &first = d.dc ? credit : debit;
    const Side &second = d.dc ? debit : credit;
    const QString firstCode = d.dc ? creditCode : debitCode;
    const QString secondCode = d.dc ? debitCode : creditCode;
    // Read once, so that filling, checking, posting and logging follow the same branch even though
    // a macro runs in between.
    const bool useFrnAbs = FRNABS;
    if (useFrnAbs ? !FrnAbsLoaded() : !LedgmornObject)
        throw AppError(useFrnAbs ? QStringLiteral("Интерфейс АБС (FrnAbs) не загружен")
                                 : QStringLiteral("Модуль проводок Ledgmorn не загружен"));
    // A copy of the layout flags: the check after the macro must read the record through the same
    // layout that was filled before it.
    const FrnAbsSessionState st = FrnAbsFunctions.State;
    // These byte arrays are named locals because the request below keeps bare pointers into them,
    // which must stay valid until FillPosting returns.
    const QByteArray firstAccount = TextToAnsi(first.account);
    const QByteArray secondAccount = TextToAnsi(second.account);
    const QByteArray referDoc = TextToAnsi(d.get(QStringLiteral("PAYM8NUMREFERDOC")).toString());
    if (useFrnAbs) {
        // FrnAbsFunctions is shared between postings, so what the previous one left is wiped
        // first. The wipe must stay ahead of the writes to the head and the layout.
        std::memset(FrnAbsFunctions.Buffer, 0, sizeof FrnAbsFunctions.Buffer);
        FrnAbsPostingHead *head = FrnAbsFunctions.PostingHead;
        head->valueDate = qint32(PostingContext.PostingDate);
        copyText(head->firstAccount, sizeof head->firstAccount, firstAccount);
        // The FrnAbs record holds amounts in hundredths, so 150.25 is stored as 15025. The value
        // stays a double and is not rounded here.
        const double hundredths = amount * 100;
        // Two flags choose among three layouts: both set give PostingFull, recordLayout alone
        // gives PostingSides, and without recordLayout it is PostingSingle whatever coverage says.
        if (st.recordLayout && st.coverage) {
            FrnAbsPostingFull *r = FrnAbsFunctions.PostingFull;
            copyText(r->firstCurrency, sizeof r->firstCurrency, firstCode.toLatin1());
            r->firstAmount = hundredths;
            copyText(r->secondAccount, sizeof r->secondAccount, secondAccount);
            copyText(r->secondCurrency, sizeof r->secondCurrency, secondCode.toLatin1());
            r->secondAmount = hundredths;
        } else if (st.recordLayout) {
            FrnAbsPostingSides *r = FrnAbsFunctions.PostingSides;
            copyText(r->firstCurrency, sizeof r->firstCurrency, firstCode.toLatin1());
            r->firstAmount = hundredths;
            copyText(r->secondAccount, sizeof r->secondAccount, secondAccount);
            copyText(r->secondCurrency, sizeof r->secondCurrency, secondCode.toLatin1());
            r->secondAmount = hundredths;
        } else {
            // This layout has room for one currency and one amount, so the second side's currency
            // code is not stored.
            FrnAbsPostingSingle *r = FrnAbsFunctions.PostingSingle;
            copyText(r->secondAccount, sizeof r->secondAccount, secondAccount);
            copyText(r->currency, sizeof r->currency, debitCode.toLatin1());
            r->amount = hundredths;
        }
    } else {
        bool numeric = false;
        const int userId = CurrentUserId.toInt(&numeric);
        bool codeOk = false;
        // The engine takes the currency as a number: a code "840" becomes 840, while a code with
        // letters fails to convert and goes in as -1.
        const int currency = debitCode.toInt(&codeOk);
        // The initialiser follows the field order of the request, with each account given twice.
        // Unlike the FrnAbs record, the amount here is in whole units, not hundredths.
        const LedgmornPostingRequest request{firstAccount.constData(),
                                             firstAccount.constData(),
                                             secondAccount.constData(),
                                             secondAccount.constData(),
                                             amount,
                                             LedgmornPackedDate(PostingContext.PostingDate),
                                             intOf(d.get(QStringLiteral("PAYM8NUMPACK"))),
                                             numeric ? userId : 0,
                                             codeOk ? currency : -1,
                                             referDoc.constData(),
                                             LedgmornPackedDate(packedField(d, "DATEREFERDOC")),
                                             intOf(d.get(QStringLiteral("PAYM8PRIORITY")))};
        LedgmornObject->ops->FillPosting(LedgmornObject, buffer.data(), &request);
    }

    // The macro runs after the record is filled and before it is checked, so it can amend the
    // record and the checks see the result. When it fails, the posting stops here and this
    // function itself adds nothing to StepResult.
    if (!p.MacroFile.isEmpty()) {
        // Only the address and length are passed, not a copy, so the macro works directly on the
        // buffer that is checked and posted next.
        KavRecordDesc record{buffer.data(), int32_t(buffer.size())};
        if (!StepRunMacroWithGlobalDoc(p.MacroFile, p.MacroProc, &record, d.doc,
                                       PostingContext.PostingDate)) {
            LogMessage(QStringLiteral("Неудачно завершился макрос инициализации проводки!"));
            return false;
        }
    }

    // Nothing to post: the same account on both sides, or a zero amount.
    int check = 0;
    QString shownAccount;
    // The values are taken back from the record and not from the local sides, since the macro may
    // have altered them.
    if (useFrnAbs) {
        const FrnAbsPostingHead *head = FrnAbsFunctions.PostingHead;
        shownAccount = AnsiToText(QByteArray(head->firstAccount));
        double recordAmount = 0;
        bool same = false;
        // The account and the currency must both match: one account number in two currencies still
        // counts as a real posting.
        if (st.recordLayout && st.coverage) {
            const FrnAbsPostingFull *r = FrnAbsFunctions.PostingFull;
            same = !std::strcmp(head->firstAccount, r->secondAccount) &&
                   !std::strcmp(r->firstCurrency, r->secondCurrency);
            recordAmount = r->firstAmount;
        } else if (st.recordLayout) {
            const FrnAbsPostingSides *r = FrnAbsFunctions.PostingSides;
            same = !std::strcmp(head->firstAccount, r->secondAccount) &&
                   !std::strcmp(r->firstCurrency, r->secondCurrency);
            recordAmount = r->firstAmount;
        } else {
            // With a single currency in the record, equal accounts are enough.
            const FrnAbsPostingSingle *r = FrnAbsFunctions.PostingSingle;
            same = !std::strcmp(head->firstAccount, r->secondAccount);
            recordAmount = r->amount;
        }
        // Equal accounts win over a zero amount, so a record with both is logged as a posting to
        // the same account.
        check = same ? 1 : (recordAmount == 0 ? 2 : 0);
    } else {
        // The engine's answer uses the same codes as the branch above: 1 and 2 end the posting,
        // and other values let it go on.
        check = LedgmornObject->ops->CheckPosting(LedgmornObject, buffer.data());
        if (check == 1)
            shownAccount = AnsiToText(
                QByteArray(LedgmornObject->ops->GetPostingAccount(LedgmornObject, buffer.data())));
    }
    // Both ignored cases return before the document's fields are set and before a DOCLNK row is
    // written, and still count as success.
    if (check == 1) {
        LogMessage(QStringLiteral("Проводка по дебету и кредиту одного и того же счета ") +
                   shownAccount + QStringLiteral(": игнорирована!"));
        return true;
    }
    if (check == 2) {
        LogMessage(QStringLiteral("Проводка на нулевую сумму: игнорирована!"));
        return true;
    }

    // FrnAbs finds the date in its own record, while the engine is given it as a separate argument
    // from PostingContext.
    const int code =
        useFrnAbs ? FrnAbsFunctions.FrnABSPrvDo(FrnAbsFunctions.Buffer)
                  : LedgmornObject->ops->Post(LedgmornObject, buffer.data(),
                                              LedgmornPackedDate(PostingContext.PostingDate));
    if (code != 0) {
        StepResult.Error = ErrorIdByCode(1101);
        char text[1024] = {};
        QString error;
        if (useFrnAbs) {
            FrnAbsFunctions.FrnABSGetError(code, text);
            // Error texts arrive in the OEM code page, whereas accounts and application keys are
            // converted as ANSI.
            error = OemToText(QByteArray(text));
            if (error.isEmpty())
                error = QStringLiteral("Неизвестная ошибка проводки ");
        } else {
            LedgmornObject->ops->GetErrorText(LedgmornObject, code, text, sizeof text);
            error = OemToText(QByteArray(text));
        }
        StepResult.Comment += error;
        LogMessage(QStringLiteral("Ошибка проводки: ") + StepResult.Comment);
        return false;
    }

    // Set after the posting has succeeded, so a refused or ignored posting leaves the document's
    // earlier values in place.
    d.set(QStringLiteral("PAYM8ACCCURRAMOUNT"), PostingContext.AccCurrAmount);
    const std::pair<const char *, int> ids[] = {
        {"PAYM8ID_NKORRCURRAMOUNT", PostingContext.CorrId},
        {"PAYM8ID_NKSCURRAMOUNT", PostingContext.SchemeId},
        {"PAYM8ID_SACCCURRAMOUNT", PostingContext.AccKindId},
        {"PAYM8ID_SFICURRAMOUNT", PostingContext.CurrencyId}};
    // The reverse of intOf: zero goes back as null. After credit code 4 the correspondent, scheme
    // and account kind become null, while the currency holds the one borrowed from the document.
    for (const auto &[field, value] : ids)
        d.set(QLatin1String(field), value == 0 ? QVariant() : QVariant(value));

    QString appKey;
    int appKind = 0;
    // Stays the posting date for the engine. FrnAbs replaces it with the value date that stands in
    // its record after the posting call.
    quint32 carryDate = PostingContext.PostingDate;
    int status = 0;
    if (useFrnAbs) {
        const FrnAbsPostingHead *head = FrnAbsFunctions.PostingHead;
        // The key may fill its whole field without a terminator, so the length is limited by the
        // field's size.
        appKey =
            AnsiToText(QByteArray(head->appKey, int(strnlen(head->appKey, sizeof head->appKey))));
        appKind = head->appKind;
        carryDate = quint32(head->valueDate);
        status = head->status;
    } else {
        appKey =
            AnsiToText(QByteArray(LedgmornObject->ops->GetAppKey(LedgmornObject, buffer.data())));
        appKind = LedgmornObject->ops->GetAppKind(LedgmornObject, buffer.data());
    }
    // By now the posting has gone through. A failed insert is turned into false and a filled
    // StepResult, so the caller does not see the exception.
    try {
        db::Session &s = DM->OSMain;
        db::Query q(s, QStringLiteral("insert into %1.DOCLNK (ID_PAYM, ID_SFI, APPLICATIONKEY, "
                                      "APPLICATIONKIND, CARRYDATE) values (:ID_PAYM, :ID_SFI, "
                                      ":AppKey, :AppKind, :CARRYDATE)")
                           .arg(s.schema()));
        q.bind(QStringLiteral("ID_PAYM"), d.id);
        // This is the document's currency, not that of either side, and a missing one is stored as
        // null.
        q.bind(QStringLiteral("ID_SFI"),
               documentCurrency == 0 ? QVariant() : QVariant(documentCurrency));
        q.bind(QStringLiteral("AppKey"), appKey);
        q.bind(QStringLiteral("AppKind"), appKind);
        const QDate carry = PackedToDate(carryDate);
        q.bind(QStringLiteral("CARRYDATE"), carry.isValid() ? QVariant(carry) : QVariant());
        q.execute();
    } catch (const std::exception &e) {
        StepResult.Error = ErrorIdByCode(1101);
        StepResult.Comment = ExceptionText(e);
        LogMessage(QStringLiteral("!!! Не могу вписать проводку -- ошибкa: ") + StepResult.Comment);
        return false;
    }

    const QString account = PostingContext.AccCurrAmount;
    if (useFrnAbs) {
        // Statuses 0, 1 and 3 have their own wording, and the rest are logged as archived
        // postings.
        switch (status) {
        case 0:
            LogMessage(QStringLiteral("Выполнена проводка на счет ") + account);
            break;
        case 3:
            LogMessage(QStringLiteral("Запланирована проводка на счет ") + account +
                       QStringLiteral(" с датой значения ") + shortDate(carryDate));
            break;
        case 1:
            LogMessage(QStringLiteral("Создана фиктивная проводка на счет ") + account);
            break;
        default:
            LogMessage(QStringLiteral("Выполнена архивная проводка на счет ") + account +
                       QStringLiteral(" с датой значения ") + shortDate(carryDate));
        }
    } else {
        // No status is read from the engine, so the wording follows from comparing the posting
        // date with the operational day. Zero has to be tested first: it is below any real packed
        // date and would otherwise be logged as archived.
        const quint32 day = DateToPacked(OperationalDay);
        const quint32 date = PostingContext.PostingDate;
        if (date == 0)
            LogMessage(QStringLiteral("Создана отложенная проводка на счет ") + account);
        else if (date == day)
            LogMessage(QStringLiteral("Выполнена проводка на счет ") + account);
        else if (date > day)
            LogMessage(QStringLiteral("Запланирована проводка на счет ") + account +
                       QStringLiteral(" с датой значения ") + shortDate(date));
        else
            LogMessage(QStringLiteral("Выполнена архивная проводка на счет ") + account +
                       QStringLiteral(" с датой значения ") + shortDate(date));
    }
    return true;
}
