-- Exchange between installations: the nodes and the gate buffer.

-- The installations this one exchanges sessions with. A node number (CODE) may be served by
-- several workstations (ARMID), so it is not unique by itself.
CREATE SEQUENCE SEQUENCE_NODE;

CREATE TABLE NODE (
    ID_NODE NUMBER DEFAULT SEQUENCE_NODE.NEXTVAL NOT NULL,
    CODE NUMBER(10) NOT NULL,
    TEXT VARCHAR2(255),
    LASTINP NUMBER(10) DEFAULT 0,
    LASTOUT NUMBER(10) DEFAULT 0,
    LASTSEEN NUMBER(10) DEFAULT 0,
    VERSION VARCHAR2(64),
    ARMID NUMBER(10),
    ISCRYP NUMBER(1) DEFAULT 1,
    KEYID VARCHAR2(255),
    BLKINP NUMBER(1) DEFAULT 0,
    BLKOUT NUMBER(1) DEFAULT 0,
    CONNECTTYPE NUMBER(1) DEFAULT 0,
    DIRINP VARCHAR2(255),
    DIROUT VARCHAR2(255),
    ADDRESS VARCHAR2(255),
    PORT NUMBER(5),
    ISCALL NUMBER(1) DEFAULT 0,
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_NODE)
);

COMMENT ON TABLE NODE IS 'Узлы';

CREATE INDEX NODE_CODE ON NODE(CODE);

COMMENT ON COLUMN NODE.CODE IS 'Номер';
COMMENT ON COLUMN NODE.TEXT IS 'Наименование';
COMMENT ON COLUMN NODE.LASTINP IS 'Принят сеанс';
COMMENT ON COLUMN NODE.LASTOUT IS 'Передан сеанс';
COMMENT ON COLUMN NODE.LASTSEEN IS 'Виден сеанс';
COMMENT ON COLUMN NODE.VERSION IS 'Версия';
COMMENT ON COLUMN NODE.ARMID IS 'АРМ';
COMMENT ON COLUMN NODE.ISCRYP IS 'Шифровать данные';
COMMENT ON COLUMN NODE.KEYID IS 'ID ключа получателя';
COMMENT ON COLUMN NODE.BLKINP IS 'Бл. прием';
COMMENT ON COLUMN NODE.BLKOUT IS 'Бл. отправка';
COMMENT ON COLUMN NODE.CONNECTTYPE IS 'Тип обмена';
COMMENT ON COLUMN NODE.DIRINP IS 'Каталог приема';
COMMENT ON COLUMN NODE.DIROUT IS 'Каталог передачи';
COMMENT ON COLUMN NODE.ADDRESS IS 'Адрес';
COMMENT ON COLUMN NODE.PORT IS 'Порт';
COMMENT ON COLUMN NODE.ISCALL IS 'Вызывать его';

-- The gate buffer: outgoing rows (IO 1) wait here until the session that carries them is
-- acknowledged; received records land here (IO 2, 3). The key grows with insertion and orders
-- the rows of a session. A row waits for a session while SEANS is 0, so SEANS defaults to 0.
-- Every row belongs to a node: a writer that names an unknown node is refused. A document's row
-- names the document it carries (ID_PAYM).
CREATE SEQUENCE SEQUENCE_GBUF;

CREATE TABLE GBUF (
    ID_GBUF NUMBER DEFAULT SEQUENCE_GBUF.NEXTVAL NOT NULL,
    IO NUMBER(1) NOT NULL,
    ID_NODE NUMBER NOT NULL,
    SEANS NUMBER(10) DEFAULT 0,
    KIND NUMBER(5),
    TYP VARCHAR2(32),
    COUNTREC NUMBER(10) DEFAULT 1,
    VARLEN CLOB,
    HSGN1 VARCHAR2(255),
    SGN1 BLOB,
    HSGN2 VARCHAR2(255),
    SGN2 BLOB,
    VARLENEXP CLOB,
    VARLENFILE BLOB,
    VARLENXML CLOB,
    DTFILE DATE,
    NAMEFILE VARCHAR2(64),
    ISKVI NUMBER(1),
    SEKVI NUMBER(10),
    ID_PAYM NUMBER,
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_GBUF),
    FOREIGN KEY (ID_NODE) REFERENCES NODE(ID_NODE)
);

COMMENT ON TABLE GBUF IS 'Буфер шлюза';

-- The key closes the index: a node's waiting rows are read in key order from the index alone.
CREATE INDEX GBUF_NODE_IO_SEANS ON GBUF(ID_NODE, IO, SEANS, ID_GBUF);

COMMENT ON COLUMN GBUF.IO IS 'Направление';
COMMENT ON COLUMN GBUF.ID_NODE IS 'Узел';
COMMENT ON COLUMN GBUF.SEANS IS 'Сеанс';
COMMENT ON COLUMN GBUF.KIND IS 'Вид записи';
COMMENT ON COLUMN GBUF.TYP IS 'Тип записи';
COMMENT ON COLUMN GBUF.COUNTREC IS 'Количество записей';
COMMENT ON COLUMN GBUF.DTFILE IS 'Дата сеанса';
COMMENT ON COLUMN GBUF.NAMEFILE IS 'Файл сеанса';
COMMENT ON COLUMN GBUF.ID_PAYM IS 'Документ';

-- The sessions the file gate loaded from each node, by number, with the checksum line that
-- tells one session from another under the same number: a session that comes again under a
-- loaded number is dropped only when it is the one loaded. ACKS (the sessions of this node it
-- acknowledged, as ranges "4-6, 9"), COUNTREC (its records) and RECSUMS (a digest of its records
-- but acknowledgements and empty ones) tell the node's own session written again without the
-- acknowledgements it withdrew from one that a node put back made anew.
CREATE TABLE GSEANS (
    ID_NODE NUMBER NOT NULL,
    SEANS NUMBER(10) NOT NULL,
    SUMS VARCHAR2(16),
    DTLOAD DATE,
    ACKS VARCHAR2(4000),
    COUNTREC NUMBER(10),
    RECSUMS VARCHAR2(16),
    PRIMARY KEY (ID_NODE, SEANS)
);

COMMENT ON COLUMN GSEANS.ID_NODE IS 'Узел';
COMMENT ON COLUMN GSEANS.SEANS IS 'Сеанс';
COMMENT ON COLUMN GSEANS.SUMS IS 'Контрольные суммы';
COMMENT ON COLUMN GSEANS.DTLOAD IS 'Загружен';
COMMENT ON COLUMN GSEANS.ACKS IS 'Квитовки';
COMMENT ON COLUMN GSEANS.COUNTREC IS 'Количество записей';
COMMENT ON COLUMN GSEANS.RECSUMS IS 'Контрольная сумма записей';

-- The last session loaded over TCP from each node: its header line with the node's signature of
-- it, as the session carried them. A node whose counter of sessions sent went back with its
-- whole installation is shown it in the handshake, and moves its counter past a session it
-- signed itself.
CREATE TABLE GHEAD (
    ID_NODE NUMBER NOT NULL,
    SEANS NUMBER(10) NOT NULL,
    HEAD BLOB,
    PRIMARY KEY (ID_NODE)
);

COMMENT ON COLUMN GHEAD.ID_NODE IS 'Узел';
COMMENT ON COLUMN GHEAD.SEANS IS 'Сеанс';
COMMENT ON COLUMN GHEAD.HEAD IS 'Заголовок сеанса с подписью узла';

-- The outgoing rows of the sessions a node acknowledged, kept for 31 days after it did (DTKVIT):
-- a node put back to an older copy has lost what those sessions carried, and asks for a session
-- it acknowledged before; its documents, receipts and records are sent to it again from here
-- (DTRESENT: when). ACKSEANS is the node's session that acknowledged it: a node that numbers a
-- new session with it or an earlier number went back to a copy made before. Every row of a session is kept, the control rows too, so that a session with
-- no row here is one acknowledged too long ago.
CREATE TABLE GSENT (
    ID_GBUF NUMBER NOT NULL,
    ID_NODE NUMBER NOT NULL,
    SEANS NUMBER(10) NOT NULL,
    KIND NUMBER(5),
    TYP VARCHAR2(32),
    COUNTREC NUMBER(10),
    VARLEN CLOB,
    HSGN1 VARCHAR2(255),
    SGN1 BLOB,
    HSGN2 VARCHAR2(255),
    SGN2 BLOB,
    VARLENEXP CLOB,
    VARLENFILE BLOB,
    VARLENXML CLOB,
    ISKVI NUMBER(1),
    SEKVI NUMBER(10),
    ID_PAYM NUMBER,
    ACKSEANS NUMBER(10),
    DTKVIT DATE NOT NULL,
    DTRESENT DATE,
    PRIMARY KEY (ID_GBUF)
);

COMMENT ON TABLE GSENT IS 'Журнал отправленных сеансов';

CREATE INDEX GSENT_NODE_SEANS ON GSENT(ID_NODE, SEANS);
CREATE INDEX GSENT_DTKVIT ON GSENT(DTKVIT);

COMMENT ON COLUMN GSENT.ID_NODE IS 'Узел';
COMMENT ON COLUMN GSENT.SEANS IS 'Сеанс';
COMMENT ON COLUMN GSENT.ID_PAYM IS 'Документ';
COMMENT ON COLUMN GSENT.ACKSEANS IS 'Квитован в сеансе узла';
COMMENT ON COLUMN GSENT.DTKVIT IS 'Квитован';
COMMENT ON COLUMN GSENT.DTRESENT IS 'Отправлен заново';
