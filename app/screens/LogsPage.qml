// The logs page: the passing log lines, newest at the top, with row heights from the model;
// "No logs" without any. While current it installs the export action, the search handler and
// the keyword handler on its frame; the list's offset is remembered for the next opening.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Item {
    id: page
    objectName: "logsPage"
    Accessible.role: Accessible.Pane
    Accessible.name: Texts.logs || "Logs"

    readonly property LogsPageModel logs: LogsPageModel {}
    readonly property ScaffoldState frame: PageFrame.commonScaffoldStateOf(page)

    function exportLogs() {
        if (frame) logs.exportLogs(frame)
    }
    function install() {
        if (!frame) return
        frame.installPageParts([exportAction], null,
                               text => { logs.query = text },
                               keywords => { logs.keywords = keywords })
    }
    Component.onCompleted: if (logs.current) install()
    Connections {
        target: page.logs
        function onCurrentChanged() { if (page.logs.current) page.install() }
    }

    Component {
        id: exportAction
        FrameIconButton {
            objectName: "exportLogsButton"
            glyph: Icons.glyph(0xF05B)
            accessibleName: Texts.exportLogs || "Export logs"
            onClicked: page.exportLogs()
        }
    }

    onWidthChanged: logs.listWidth = width - 40
    Component.onDestruction: list.remembering = false

    EmptyPlaceholder {
        objectName: "logsEmpty"
        anchors.fill: parent
        visible: page.logs.empty
        text: Texts.nullLogsDesc || "No logs"
    }

    ListView {
        id: list
        objectName: "logsList"
        visible: !page.logs.empty
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: Math.min(contentHeight, parent.height)
        clip: true
        verticalLayoutDirection: ListView.BottomToTop
        boundsBehavior: Flickable.StopAtBounds
        model: page.logs.model
        reuseItems: true
        property bool remembering: false
        // Offsets counted from the oldest end (the bottom of a bottom-to-top list).
        readonly property real fromOldest: Math.max(0, (originY + contentHeight - height) - contentY)
        function place() {
            const wanted = page.logs.initialOffset
            const top = originY
            const bottom = originY + contentHeight - height
            contentY = wanted < 0 ? top : Math.max(top, bottom - wanted)
            kept = fromOldest
            remembering = true
        }
        Component.onCompleted: Qt.callLater(place)
        function restore() {
            const bottom = originY + contentHeight - height
            contentY = Math.max(originY, bottom - kept)
        }
        property real kept: 0
        onContentYChanged: {
            if (!remembering) return
            kept = fromOldest
            page.logs.rememberedOffset = kept
        }
        Connections {
            target: page.logs.model
            // A new filter rebuilds the rows: the offset from the oldest end stays.
            function onModelReset() {
                list.remembering = false
                Qt.callLater(() => { list.restore(); list.remembering = true })
            }
        }
        ScrollBar.vertical: CommonScrollBar {}

        delegate: LogItem {
            required property string payload
            required property string time
            required property string level
            required property real rowHeight
            width: ListView.view.width
            height: rowHeight
            levelAction: name => { if (page.frame) page.frame.addPageKeyword(name) }
        }
    }
}
