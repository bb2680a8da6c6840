// Text from outside is text. Qt reads a label's, a tool tip's and a message
// box's text as HTML whenever it looks like HTML, so a server's, a file's or
// a process's text could load local pictures or read /dev/zero. This scan
// reads the widget code and lists every label, tool tip and message box that
// is given a text that is not a literal of ours without saying how to show
// it (setTextFormat on the label, plain_tool_tip or an escape for a tip, a
// plain-text message box); a new one fails here.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "tests/layering/manager_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

struct Source {
    QString path;  // relative to the source root, with "/"
    QString text;
};

struct Offence {
    QString path;
    int line = 0;
    QString what;
    std::string str() const {
        return QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(what).toStdString();
    }
};

int line_of(const QString& text, qsizetype pos) {
    return int(text.left(pos).count(QLatin1Char('\n'))) + 1;
}

// The arguments of the call whose "(" stands at `open`, split at the commas
// of the top level; strings and nested brackets are skipped whole.
QStringList call_arguments(const QString& text, qsizetype open) {
    QStringList args;
    if (open < 0 || open >= text.size() || text[open] != QLatin1Char('(')) return args;
    int depth = 0;
    QString current;
    for (qsizetype i = open; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            const qsizetype start = i;
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == QLatin1Char('\\')) ++i;
            if (depth >= 1) current += text.mid(start, i - start + 1);
            continue;
        }
        if (c == QLatin1Char('(') || c == QLatin1Char('{') || c == QLatin1Char('[')) {
            if (depth++ == 0) continue;
        } else if (c == QLatin1Char(')') || c == QLatin1Char('}') || c == QLatin1Char(']')) {
            if (--depth == 0) {
                if (!current.trimmed().isEmpty() || !args.isEmpty()) args << current.trimmed();
                return args;
            }
        } else if (c == QLatin1Char(',') && depth == 1) {
            args << current.trimmed();
            current.clear();
            continue;
        }
        current += c;
    }
    return args;
}

// Splits "a ? b : c" at its top level; nothing when it is no conditional.
std::optional<std::pair<QString, QString>> branches(const QString& expr) {
    int depth = 0;
    qsizetype question = -1;
    for (qsizetype i = 0; i < expr.size(); ++i) {
        const QChar c = expr[i];
        if (c == QLatin1Char('"')) {
            for (++i; i < expr.size() && expr[i] != c; ++i)
                if (expr[i] == QLatin1Char('\\')) ++i;
            continue;
        }
        if (c == QLatin1Char('(') || c == QLatin1Char('{') || c == QLatin1Char('['))
            ++depth;
        else if (c == QLatin1Char(')') || c == QLatin1Char('}') || c == QLatin1Char(']'))
            --depth;
        else if (depth == 0 && c == QLatin1Char('?') && question < 0)
            question = i;
        else if (depth == 0 && c == QLatin1Char(':') && question >= 0) {
            if (i + 1 < expr.size() && expr[i + 1] == QLatin1Char(':')) {
                ++i;
                continue;
            }
            if (i > 0 && expr[i - 1] == QLatin1Char(':')) continue;
            return std::make_pair(expr.mid(question + 1, i - question - 1).trimmed(),
                                  expr.mid(i + 1).trimmed());
        }
    }
    return std::nullopt;
}

// A text we wrote ourselves: a literal, a translation key without
// arguments, a number, nothing, or a choice between such texts.
bool our_text(const QString& raw) {
    const QString expr = raw.trimmed();
    if (expr.isEmpty()) return true;
    if (const auto both = branches(expr)) return our_text(both->first) && our_text(both->second);
    static const QRegularExpression literal(QStringLiteral(R"(^"(?:[^"\\]|\\.)*"$)"));
    static const QRegularExpression wrapped(QStringLiteral(
        R"(^(?:QStringLiteral|QLatin1String|QLatin1StringView|QString::fromLatin1|QString::fromUtf8|QString)\(\s*(?:"(?:[^"\\]|\\.)*"\s*)+\)$)"));
    static const QRegularExpression translated(
        QStringLiteral(R"(^(?:ostrevan::)?tr\(\s*(?:QStringLiteral\(\s*)?"(?:[^"\\]|\\.)*"\s*\)?\s*\)$)"));
    static const QRegularExpression nothing(QStringLiteral(R"(^(?:QString\(\)|\{\}|nullptr)$)"));
    static const QRegularExpression number(QStringLiteral(R"(^QString::number\(.*\)$)"));
    return literal.match(expr).hasMatch() || wrapped.match(expr).hasMatch() ||
           translated.match(expr).hasMatch() || nothing.match(expr).hasMatch() ||
           number.match(expr).hasMatch();
}

// A received text made safe for Qt's rich-text guess.
bool escaped_text(const QString& expr) {
    return our_text(expr) || expr.contains(QLatin1String("plain_tool_tip(")) ||
           expr.contains(QLatin1String("toHtmlEscaped()")) || expr.contains(QLatin1String("html_escape("));
}

// A constant that the file defines from a text of ours (`const QString kTip
// = QStringLiteral("...");`) is that text wherever the file uses it later.
QString with_own_constants(QString text) {
    static const QRegularExpression constant(QStringLiteral(R"(\bconst\s+QString\s+(\w+)\s*=\s*([^;]*);)"));
    std::vector<std::pair<QString, qsizetype>> found;
    for (auto it = constant.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        if (our_text(m.captured(2))) found.emplace_back(m.captured(1), m.capturedEnd());
    }
    // From the last one back, so that the earlier ends stay where they are.
    for (auto f = found.rbegin(); f != found.rend(); ++f) {
        QString tail = text.mid(f->second);
        tail.replace(
            QRegularExpression(QStringLiteral(R"(\b%1\b)").arg(QRegularExpression::escape(f->first))),
            QStringLiteral("QString()"));
        text = text.left(f->second) + tail;
    }
    return text;
}

struct Construction {
    QString path;
    int line = 0;
    QString name;  // the last part of what it is assigned to; empty when unnamed
    QString cls;
    QString text;  // the text given to the constructor, when one is
    bool has_text = false;
};

QString last_name(QString lhs) {
    lhs.remove(
        QRegularExpression(QStringLiteral(R"(^\s*(?:auto|QLabel|WrappedLabel|StatusLabel)\s*\*?\s*)")));
    lhs.remove(QLatin1Char('*'));
    const QStringList parts = lhs.trimmed().split(QRegularExpression(QStringLiteral(R"(->|\.)")));
    return parts.isEmpty() ? QString() : parts.last().trimmed();
}

// The label classes: QLabel and whatever derives from one in the tree.
QStringList label_classes(const std::vector<Source>& sources) {
    QStringList classes{QStringLiteral("QLabel")};
    static const QRegularExpression derived(
        QStringLiteral(R"(class\s+(\w+)\s*(?:final\s*)?:\s*public\s+(?:\w+::)?(\w+))"));
    for (bool grew = true; grew;) {
        grew = false;
        for (const Source& s : sources) {
            for (auto it = derived.globalMatch(s.text); it.hasNext();) {
                const auto m = it.next();
                if (classes.contains(m.captured(2)) && !classes.contains(m.captured(1))) {
                    classes << m.captured(1);
                    grew = true;
                }
            }
        }
    }
    return classes;
}

bool declared_as_text(const QString& text, const QString& name) {
    const QRegularExpression decl(QStringLiteral(R"(\bQString\s*&?\s*)") + QRegularExpression::escape(name) +
                                  QStringLiteral(R"(\b)"));
    return decl.match(text).hasMatch();
}

std::vector<Offence> scan(std::vector<Source> sources) {
    for (Source& s : sources) s.text = with_own_constants(s.text);
    std::vector<Offence> out;
    const QStringList classes = label_classes(sources);
    const QString class_alt = classes.join(QLatin1Char('|'));
    // Where each label class of ours is made, and whether it says there how
    // its text is read; a label of such a class is told already.
    std::map<QString, QString> class_file;
    std::set<QString> told_classes;
    for (const Source& s : sources) {
        for (const QString& cls : classes) {
            if (!s.text.contains(cls + QStringLiteral("::") + cls + QLatin1Char('('))) continue;
            class_file[cls] = s.path;
            if (s.text.contains(QLatin1String("setTextFormat(Qt::PlainText)"))) told_classes.insert(cls);
        }
    }
    std::map<QString, QString> made_class;  // name -> class of a label made under it

    // Labels made in the tree, and whether the unit that makes them says
    // how their text is read.
    std::vector<Construction> made;
    std::map<QString, bool> formatted;                         // name -> told in every file that makes it
    std::map<std::pair<QString, QString>, bool> formatted_in;  // (file, name) -> told there
    const QRegularExpression construct(QStringLiteral(R"(\bnew\s+(?:\w+::)?(%1)\b\s*(\(?))").arg(class_alt));
    for (const Source& s : sources) {
        for (auto it = construct.globalMatch(s.text); it.hasNext();) {
            const auto m = it.next();
            Construction c;
            c.path = s.path;
            c.line = line_of(s.text, m.capturedStart());
            c.cls = m.captured(1);
            const qsizetype stmt = std::max({s.text.lastIndexOf(QLatin1Char(';'), m.capturedStart()),
                                             s.text.lastIndexOf(QLatin1Char('{'), m.capturedStart()),
                                             s.text.lastIndexOf(QLatin1Char('}'), m.capturedStart())});
            const QString before = s.text.mid(stmt + 1, m.capturedStart() - stmt - 1);
            static const QRegularExpression assigned(QStringLiteral(R"(([\w\.\->\*\[\] ]+?)\s*=\s*$)"));
            if (const auto a = assigned.match(before); a.hasMatch()) c.name = last_name(a.captured(1));
            const QStringList args =
                m.captured(2).isEmpty() ? QStringList() : call_arguments(s.text, m.capturedStart(2));
            if (args.size() >= 2) {
                c.text = args[0];
                c.has_text = true;
            } else if (args.size() == 1) {
                static const QRegularExpression path_like(QStringLiteral(R"(^[\w\.\->]+(?:\(\))?$)"));
                const QString a = args[0];
                const bool parent =
                    a == QLatin1String("this") || (path_like.match(a).hasMatch() &&
                                                   !declared_as_text(s.text, last_name(a)) && !our_text(a));
                if (!parent) {
                    c.text = a;
                    c.has_text = true;
                }
            }
            if (!c.name.isEmpty()) {
                const QRegularExpression told(
                    QStringLiteral(
                        R"(\b%1\s*(?:->|\.)\s*setTextFormat\s*\(|_set_wrapping_label_text\(\s*%1\s*,)")
                        .arg(QRegularExpression::escape(c.name)));
                const bool is_told = told.match(s.text).hasMatch() || told_classes.count(c.cls) > 0;
                if (c.cls != QLatin1String("QLabel")) made_class[c.name] = c.cls;
                auto [slot, fresh] = formatted.emplace(c.name, is_told);
                if (!fresh) slot->second = slot->second && is_told;
                formatted_in[{s.path, c.name}] = is_told;
            }
            if (c.has_text && !our_text(c.text) && (c.name.isEmpty() || !formatted_in[{s.path, c.name}]))
                out.push_back(
                    {s.path, c.line,
                     QStringLiteral("label made with the text `%1` and no text format").arg(c.text)});
            made.push_back(c);
        }
    }

    static const QRegularExpression set_text(QStringLiteral(R"((\w+)\s*(?:->|\.)\s*setText\s*\()"));
    static const QRegularExpression bare_set_text(QStringLiteral(R"((?<![\w>\.])setText\s*\()"));
    static const QRegularExpression tool_tip(QStringLiteral(R"(\bsetToolTip\s*\()"));
    static const QRegularExpression static_box(
        QStringLiteral(R"(\bQMessageBox::(?:warning|information|critical|question)\s*\()"));
    static const QRegularExpression made_box(
        QStringLiteral(R"(\bnew\s+QMessageBox\s*\(|\bQMessageBox\s+(\w+)\s*\()"));
    static const QRegularExpression informative(
        QStringLiteral(R"(\bsetInformativeText\s*\(|\bsetDetailedText\s*\()"));
    const QRegularExpression class_def(QStringLiteral(R"(\b(%1)::\1\s*\()").arg(class_alt));
    for (const Source& s : sources) {
        // Texts set on a label made anywhere under the same name.
        for (auto it = set_text.globalMatch(s.text); it.hasNext();) {
            const auto m = it.next();
            // The file that makes the label, or one that sets its format
            // itself (a helper given the label), decides; else every file
            // that makes a label of that name.
            const QString name = m.captured(1);
            const auto here = formatted_in.find({s.path, name});
            const QRegularExpression told_here(QStringLiteral(R"(\b%1\s*(?:->|\.)\s*setTextFormat\s*\()")
                                                   .arg(QRegularExpression::escape(name)));
            if (here != formatted_in.end()) {
                if (here->second) continue;
            } else {
                const auto told = formatted.find(name);
                if (told == formatted.end() || told->second || told_here.match(s.text).hasMatch()) continue;
            }
            const QStringList args = call_arguments(s.text, m.capturedEnd() - 1);
            if (args.isEmpty() || our_text(args[0])) continue;
            // A label of a class of ours is mended in that class.
            const auto cls = made_class.find(name);
            if (cls != made_class.end() && class_file.count(cls->second)) {
                out.push_back({class_file[cls->second], 0,
                               QStringLiteral("%1 shows `%2` of %3:%4 as markup")
                                   .arg(cls->second, args[0], s.path)
                                   .arg(line_of(s.text, m.capturedStart()))});
                continue;
            }
            out.push_back(
                {s.path, line_of(s.text, m.capturedStart()),
                 QStringLiteral("`%1` gets the text `%2` and has no text format").arg(name, args[0])});
        }
        // A label class that sets its own text says how it is read.
        if (class_def.match(s.text).hasMatch() && !s.text.contains(QLatin1String("setTextFormat("))) {
            for (auto it = bare_set_text.globalMatch(s.text); it.hasNext();) {
                const auto m = it.next();
                const QStringList args = call_arguments(s.text, m.capturedEnd() - 1);
                if (!args.isEmpty() && !our_text(args[0]))
                    out.push_back({s.path, line_of(s.text, m.capturedStart()),
                                   QStringLiteral("label class sets the text `%1` and has no text format")
                                       .arg(args[0])});
            }
        }
        for (auto it = tool_tip.globalMatch(s.text); it.hasNext();) {
            const auto m = it.next();
            const QStringList args = call_arguments(s.text, m.capturedEnd() - 1);
            if (!args.isEmpty() && !escaped_text(args[0]))
                out.push_back({s.path, line_of(s.text, m.capturedStart()),
                               QStringLiteral("tool tip `%1` is neither ours nor escaped").arg(args[0])});
        }
        for (auto it = static_box.globalMatch(s.text); it.hasNext();) {
            const auto m = it.next();
            const QStringList args = call_arguments(s.text, m.capturedEnd() - 1);
            if (args.size() >= 3 && !escaped_text(args[2]))
                out.push_back({s.path, line_of(s.text, m.capturedStart()),
                               QStringLiteral("message box text `%1` is read as markup").arg(args[2])});
        }
        for (auto it = made_box.globalMatch(s.text); it.hasNext();) {
            const auto m = it.next();
            const QStringList args = call_arguments(s.text, m.capturedEnd() - 1);
            if (args.size() >= 3 && !escaped_text(args[2]) &&
                !s.text.contains(QLatin1String("setTextFormat(Qt::PlainText)")))
                out.push_back({s.path, line_of(s.text, m.capturedStart()),
                               QStringLiteral("message box text `%1` is read as markup").arg(args[2])});
        }
        for (auto it = informative.globalMatch(s.text); it.hasNext();) {
            const auto m = it.next();
            const QStringList args = call_arguments(s.text, m.capturedEnd() - 1);
            if (!args.isEmpty() && !escaped_text(args[0]))
                out.push_back({s.path, line_of(s.text, m.capturedStart()),
                               QStringLiteral("message box text `%1` is read as markup").arg(args[0])});
        }
    }
    return out;
}

std::vector<Source> tree_sources() {
    std::vector<Source> out;
    for (ostrevan::test::ManagerSource& source : ostrevan::test::manager_sources()) {
        const bool code =
            source.relative.endsWith(QLatin1String(".cpp")) || source.relative.endsWith(QLatin1String(".h"));
        if (!code || !source.read) continue;
        // Comments say nothing about what runs.
        source.text.replace(QRegularExpression(QStringLiteral(R"(//[^\n]*)")), QString());
        out.push_back({source.relative, source.text});
    }
    return out;
}

TEST(PlainTextScan, TellsReceivedTextsFromOurOwn) {
    struct Case {
        const char* name;
        const char* code;
        int offences;
    };
    const Case cases[] = {
        {"literal label", R"(auto* l = new QLabel(QStringLiteral("Local Port"), this);)", 0},
        {"translated label", R"(auto* l = new QLabel(ostrevan::tr(QStringLiteral("a.b")), this);)", 0},
        {"received label", R"(auto* l = new QLabel(info.name, this);)", 1},
        {"received label told plain",
         "auto* l = new QLabel(info.name, this);\nl->setTextFormat(Qt::PlainText);", 0},
        {"one-argument text", "QLabel* f(const QString& text) { auto* l = new QLabel(text); return l; }", 1},
        {"parent only, then a received text", "_t = new QLabel(this);\n_t->setText(reply.message);", 1},
        {"parent only, then our texts",
         "_t = new QLabel(card);\n_t->setText(ok ? QStringLiteral(\"Ready\") : tr(\"x.y\"));", 0},
        {"argument of ours",
         "_t = new QLabel(this);\n_t->setText(tr(QStringLiteral(\"v %1\")).arg(version));", 1},
        {"a number", "_t = new QLabel(this);\n_t->setText(QString::number(count));", 0},
        {"wrapping helper", "_t = new QLabel(this);\n_set_wrapping_label_text(_t, path);", 0},
        {"unnamed in a layout", R"(row->addWidget(new QLabel(title, content));)", 1},
        {"received tool tip", R"(b->setToolTip(note);)", 1},
        {"escaped tool tip", R"(b->setToolTip(plain_tool_tip(note));)", 0},
        {"our tool tip", R"(b->setToolTip(QStringLiteral("Close wizard"));)", 0},
        {"static box", R"(QMessageBox::warning(this, title, error.message);)", 1},
        {"static box of ours", R"(QMessageBox::warning(this, title, QStringLiteral("No key.")););)", 0},
        {"label class without format",
         "class Tag : public QLabel {};\nTag::Tag(const QString& t) { setText(t); }", 1},
        {"label class with format",
         "class Tag : public QLabel {};\nTag::Tag(const QString& t) { setTextFormat(Qt::PlainText); "
         "setText(t); }",
         0},
        {"a comment is no code", "// auto* l = new QLabel(info.name, this);", 0},
        {"constant of ours",
         "const QString kTip =\n    QStringLiteral(\"Close\");\nb->setToolTip(ok ? QString() : kTip);", 0},
        {"constant of something received", "const QString kTip = reply.name;\nb->setToolTip(kTip);", 1},
        {"used before it is defined", "b->setToolTip(kTip);\nconst QString kTip = QStringLiteral(\"Close\");",
         1},
    };
    for (const Case& c : cases) {
        QString text = QString::fromUtf8(c.code);
        text.replace(QRegularExpression(QStringLiteral(R"(//[^\n]*)")), QString());
        const std::vector<Offence> found = scan({{QStringLiteral("x.cpp"), text}});
        std::string listed;
        for (const Offence& o : found) listed += o.str() + "\n";
        EXPECT_EQ(int(found.size()), c.offences) << c.name << "\n" << listed;
    }
}

TEST(PlainTextScan, EveryReceivedTextInTheTreeIsShownAsText) {
    const std::vector<Source> sources = tree_sources();
    ASSERT_GT(sources.size(), 100u);
    for (const Offence& o : scan(sources)) ADD_FAILURE() << o.str();
}

}  // namespace
