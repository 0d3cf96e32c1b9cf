-- The rights a role grants (a user holds a right granted to him directly in URIGHT or granted
-- to any of his roles here), and the menu editor's temporary lists of linked forms.

CREATE SEQUENCE SEQUENCE_UROLERIGHT;

CREATE TABLE UROLERIGHT (
    ID_UROLERIGHT NUMBER NOT NULL,
    ID_UROLE NUMBER NOT NULL,
    ID_SRIGHT NUMBER NOT NULL,
    PRIMARY KEY (ID_UROLERIGHT),
    UNIQUE (ID_UROLE, ID_SRIGHT),
    FOREIGN KEY (ID_UROLE) REFERENCES UROLE(ID_UROLE),
    FOREIGN KEY (ID_SRIGHT) REFERENCES SRIGHT(ID_SRIGHT)
);

COMMENT ON TABLE UROLERIGHT IS 'Права ролей';

COMMENT ON COLUMN UROLERIGHT.ID_UROLE IS 'Роль';
COMMENT ON COLUMN UROLERIGHT.ID_SRIGHT IS 'Полномочие';

-- The forms that depend on a document form (their table refers to a table of the form's chain
-- by a foreign key), as a tree: sub-forms under their form. TABLE_NAME1/COLUMN_NAME1 name the
-- referenced table and column, TABLE_NAME/COLUMN_NAME2 the referencing ones.
CREATE GLOBAL TEMPORARY TABLE TMP_NFORM_DEPEND (
    ID_NFORM NUMBER,
    ID_NFORM_PARENT NUMBER,
    TEXT VARCHAR2(255),
    TABLE_NAME1 VARCHAR2(30),
    TABLE_NAME VARCHAR2(30),
    COLUMN_NAME1 VARCHAR2(30),
    COLUMN_NAME2 VARCHAR2(30)
);

-- The forms related to a document form through a link table that refers to a table of the
-- form's chain (COLUMN_NAME1) and to the table of the other form (COLUMN_NAME2): one group GRP
-- per link, RN the rank of a form within its group.
CREATE GLOBAL TEMPORARY TABLE TMP_NFORM_RELATED (
    ID_NFORM NUMBER,
    ID_NFORM_PARENT NUMBER,
    TEXT VARCHAR2(255),
    TABLE_NAME1 VARCHAR2(30),
    TABLE_NAME VARCHAR2(30),
    COLUMN_NAME1 VARCHAR2(30),
    COLUMN_NAME2 VARCHAR2(30),
    GRP NUMBER,
    RN NUMBER
);
