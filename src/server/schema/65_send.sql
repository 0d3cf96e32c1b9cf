-- Sending documents: the classes of payments and the documents' extension records.

CREATE SEQUENCE SEQUENCE_SPCLASS;

CREATE TABLE SPCLASS (
    ID_SPCLASS NUMBER DEFAULT SEQUENCE_SPCLASS.NEXTVAL NOT NULL,
    CODE NUMBER NOT NULL,
    TEXT VARCHAR2(255),
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_SPCLASS),
    UNIQUE (CODE)
);

COMMENT ON TABLE SPCLASS IS 'Классы платежей';

COMMENT ON COLUMN SPCLASS.CODE IS 'Код класса платежа';
COMMENT ON COLUMN SPCLASS.TEXT IS 'Класс платежа';

CREATE SEQUENCE SEQUENCE_PEXP;

CREATE TABLE PEXP (
    ID_PEXP NUMBER DEFAULT SEQUENCE_PEXP.NEXTVAL NOT NULL,
    ID_PAYM NUMBER NOT NULL,
    ID_NFORM NUMBER NOT NULL,
    ID_SFI NUMBER,
    AMOUNT NUMBER(32,12),
    TEXT VARCHAR2(80),
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_PEXP),
    FOREIGN KEY (ID_PAYM) REFERENCES PAYM(ID_PAYM),
    FOREIGN KEY (ID_NFORM) REFERENCES NFORM(ID_NFORM)
);

COMMENT ON TABLE PEXP IS 'Расширения документов';

CREATE INDEX PEXP_PAYM ON PEXP(ID_PAYM);

-- The documents a send step writes into the gate buffer: record version, form, target node,
-- their number in key order, and the state they move to with the history text; emptied by
-- commit and rollback. The send step's three work tables are emptied and filled only by its own
-- statements, from columns of the schema's tables that are checked already: SQLite does not
-- check those values a second time.
CREATE GLOBAL TEMPORARY TABLE TMP_SENDDOC (
    ID_PAYM NUMBER NOT NULL,
    VR NUMBER,
    ID_NFORM NUMBER,
    ID_NODE NUMBER,
    RN NUMBER,
    ID_SSTATE NUMBER,
    VARLEN VARCHAR2(4000),
    PRIMARY KEY (ID_PAYM)
) WITHOUT VALUE CHECKS;

-- The extension records of the documents a send step writes.
CREATE GLOBAL TEMPORARY TABLE TMP_SENDEXP (
    ID_PEXP NUMBER NOT NULL,
    VR NUMBER,
    ID_NFORM NUMBER,
    SENDDATA CLOB,
    PRIMARY KEY (ID_PEXP)
) WITHOUT VALUE CHECKS;

-- The documents a send step refuses, with the reason written to their history.
CREATE GLOBAL TEMPORARY TABLE TMP_SENDDOC_ERROR (
    ID_PAYM NUMBER NOT NULL,
    VR NUMBER,
    REASON VARCHAR2(4000),
    PRIMARY KEY (ID_PAYM)
) WITHOUT VALUE CHECKS;
