// A one-line text that is shortened when it is wider than its place: with keep > 0 it keeps its
// first `keep` characters, then "…", then as much of its end as fits (for file names, whose end
// says most); with keep 0 it ends in "…".
import QtQuick

StoneText {
    id: root

    property string fullText: ""
    property int keep: 0

    // Never split a surrogate pair at the cut.
    readonly property int cut: {
        if (keep <= 0 || fullText.length <= keep) return fullText.length;
        var code = fullText.charCodeAt(keep - 1);
        return code >= 0xD800 && code <= 0xDBFF ? keep + 1 : keep;
    }

    TextMetrics {
        id: whole
        font: root.font
        text: root.fullText
    }
    TextMetrics {
        id: head
        font: root.font
        text: root.fullText.substring(0, root.cut)
    }
    TextMetrics {
        id: tail
        font: root.font
        text: root.fullText.substring(root.cut)
        elide: Text.ElideLeft
        elideWidth: Math.max(0, root.width - head.advanceWidth)
    }

    text: keep <= 0 || whole.advanceWidth <= root.width || root.cut >= fullText.length
          ? fullText
          : fullText.substring(0, root.cut) + tail.elidedText
    elide: Text.ElideRight
    maximumLineCount: 1
    wrapMode: Text.NoWrap
}
