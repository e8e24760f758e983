#ifndef TASKSPECIFICATION_H
#define TASKSPECIFICATION_H

#include <QObject>
#include <QString>

enum TaskState {
    TASK_IDLE = 0,
    TASK_RUNNING = 1,
    TASK_FINISHED = 2,
    TASK_FAILED = 3,
    TASK_CANCELED = 4
};

// One unit of update work: started once, reports weighted progress and ends
// finished, failed or canceled. Parents read the public fields directly.
class TaskSpecification : public QObject
{
    Q_OBJECT
public:
    TaskSpecification(QObject *parent, qreal weight);

    bool cancelRequested;
    double weight;
    // Progress on the parent's scale: weight times the fraction done.
    double doneFrac;
    int state;

    virtual void execute() = 0;
    virtual void reset();
    virtual void getDownloadProgress(qulonglong &done, qulonglong &total, qulonglong &speed,
                                     bool &downloading);
    virtual void cancel();
    virtual void handleOtherTaskCancelled(TaskSpecification *other);

    void setDoneFraction(qreal fraction);
    void setWeight(qreal weight);
    void setFinished();
    void setFailed();
    void setCanceled();

signals:
    void finished(TaskSpecification *task);
    // Emitted for failed and for canceled tasks; the state tells them apart.
    void canceled(TaskSpecification *task);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void message(QString message);
    void otherTaskCancelled(TaskSpecification *task);

public slots:
    void onOtherTaskCancelled(TaskSpecification *task);
};

#endif
