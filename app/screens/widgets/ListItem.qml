// A list row: leading, title, subtitle and trailing views; what a tap does is its delegate's
// (ListItemDelegate and its kinds). A switch row holds the switch at its end, a radio row the
// radio (32 x 32) at its start. With `fill` the row fills the space it is given, its views in
// one line. Titles and subtitles given as text are plain text.
import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import QtQuick.Templates as T
import Veyra.Widgets

T.AbstractButton {
    id: row

    property var leading: null          // Component
    property var title: ""              // text or Component
    property var subtitle: null         // text, Component or none
    property var trailing: null         // Component
    property bool fill: false
    property ListItemDelegate delegate: null
    property real titleGap: 16
    signal tap()

    readonly property int kind: delegate ? delegate.kind : ListItemDelegate.Plain

    function isView(v) {
        return v !== null && v !== undefined && typeof v === "object" && typeof v.createObject === "function"
    }

    leftPadding: 16
    rightPadding: fill ? 16 : 24
    topPadding: 8
    bottomPadding: 8
    implicitWidth: leftPadding + rightPadding + line.implicitWidth
    implicitHeight: fill ? topPadding + bottomPadding + line.implicitHeight
                         : Math.max(subtitle !== null && subtitle !== undefined ? 72 : 56,
                                    topPadding + bottomPadding + line.implicitHeight)
    Layout.fillWidth: fill
    Layout.fillHeight: fill

    Accessible.name: typeof title === "string" ? title : ""
    Accessible.role: kind === ListItemDelegate.Radio ? Accessible.RadioButton
                   : kind === ListItemDelegate.Switch ? Accessible.CheckBox : Accessible.ListItem
    Accessible.checkable: kind === ListItemDelegate.Radio || kind === ListItemDelegate.Switch
    Accessible.checked: kind === ListItemDelegate.Radio ? delegate.selected
                      : kind === ListItemDelegate.Switch ? delegate.value : false

    onClicked: {
        if (delegate) delegate.activate(row)
        else tap()
    }

    // The open delegate's two ways. In place (mobile): the row is the closed face of an open
    // container that grows into a frame titled with the delegate's title, whose back button
    // closes it; the row keeps its place, hidden, while open. Beside: showExtendPage.
    property Item openRoute: null
    function openInPlace() {
        if (openRoute) return openRoute
        const navigator = PageFrame.navigatorOf(row) || PageFrame.rootItemOf(row)
        const route = containerRoute.createObject(navigator, {
            navigator: navigator,
            closedRect: row.mapToItem(navigator, 0, 0, row.width, row.height),
            closedBuilder: closedFace, openBuilder: openPage, duration: 300
        })
        route.finished.connect(() => {
            row.openRoute = null
            route.destroy()
        })
        openRoute = route.contentItem
        route.show()
        return route
    }
    function openBeside() {
        return Sheets.showExtendPage(row, delegate.page, delegate.maxWidth, delegate.implyLeading,
                                     delegate.title, delegate.blur)
    }
    opacity: openRoute ? 0 : 1

    background: Rectangle {
        color: Theme.onSurface
        opacity: row.down ? 0.12 : row.hovered ? 0.08 : 0
    }

    contentItem: Item {
        implicitWidth: line.implicitWidth
        implicitHeight: line.implicitHeight

        RowLayout {
            id: line
            anchors.fill: parent
            spacing: row.titleGap

            Loader {
                id: leadingView
                active: row.kind === ListItemDelegate.Radio || row.isView(row.leading)
                visible: active
                Layout.alignment: Qt.AlignVCenter
                sourceComponent: row.kind === ListItemDelegate.Radio ? radio : row.leading
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 0
                Loader {
                    Layout.fillWidth: true
                    sourceComponent: row.isView(row.title) ? row.title : titleText
                }
                Loader {
                    Layout.fillWidth: true
                    active: row.subtitle !== null && row.subtitle !== undefined
                    visible: active
                    sourceComponent: row.isView(row.subtitle) ? row.subtitle : subtitleText
                }
            }
            Loader {
                active: row.kind === ListItemDelegate.Switch || row.isView(row.trailing)
                visible: active
                Layout.alignment: Qt.AlignVCenter
                sourceComponent: row.kind === ListItemDelegate.Switch ? switcher : row.trailing
            }
        }
    }

    Component {
        id: containerRoute
        OpenContainerRoute {}
    }
    Component {
        id: closedFace
        ShaderEffectSource { sourceItem: row; live: false; hideSource: false }
    }
    Component {
        id: openPage
        CommonScaffold {
            objectName: row.delegate.title
            title: row.delegate.title
            body: row.delegate.page
            automaticallyImplyLeading: true
        }
    }
    Component {
        id: titleText
        Text {
            objectName: "rowTitle"
            text: String(row.title)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyLarge
            color: Theme.onSurface
        }
    }
    Component {
        id: subtitleText
        Text {
            objectName: "rowSubtitle"
            text: String(row.subtitle)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.onSurfaceVariant
        }
    }
    Component {
        id: radio
        Item {
            implicitWidth: 32
            implicitHeight: 32
            C.RadioButton {
                objectName: "rowRadio"
                anchors.centerIn: parent
                padding: 0
                checkable: false
                checked: row.delegate.selected
                onClicked: row.delegate.activate(row)
                Accessible.name: row.Accessible.name
            }
        }
    }
    Component {
        id: switcher
        C.Switch {
            objectName: "rowSwitch"
            padding: 0
            checked: row.delegate.value
            Accessible.name: row.Accessible.name
            onToggled: {
                const value = checked
                checked = Qt.binding(() => row.delegate.value)
                row.delegate.changed(value)
            }
        }
    }
}
